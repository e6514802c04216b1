#include "PrivateCups.h"

#include <stdexcept>

namespace testsupport {

PrivateCups::PrivateCups()
    : m_cups(std::make_unique<prncups::PrivateCups>())
{
}

PrivateCups::~PrivateCups() = default;

void PrivateCups::addQueue(const std::string& name, const std::string& deviceUri,
                           const std::vector<std::string>& extra)
{
    std::vector<std::string> args { "-p", name, "-v", deviceUri, "-E" };
    args.insert(args.end(), extra.begin(), extra.end());
    std::string err;
    if (m_cups->lpadmin(args, &err) != 0)
        throw std::runtime_error("lpadmin " + name + " failed: " + err);
}

void PrivateCups::addQueueWithModel(const std::string& name, const std::string& deviceUri,
                                    const std::string& makeAndModel)
{
    // The smallest description the scheduler takes; its NickName becomes the
    // queue's make-and-model.
    const fs::path ppd = m_dir / (name + ".ppd");
    writeFile(ppd,
              "*PPD-Adobe: \"4.3\"\n*FormatVersion: \"4.3\"\n*FileVersion: \"1.0\"\n"
              "*LanguageVersion: English\n*LanguageEncoding: ISOLatin1\n*PCFileName: \"TEST.PPD\"\n"
              "*Manufacturer: \"Test\"\n*Product: \"(Test)\"\n*ModelName: \""
                  + makeAndModel + "\"\n*ShortNickName: \"" + makeAndModel + "\"\n*NickName: \""
                  + makeAndModel
                  + "\"\n*PSVersion: \"(3010.000) 0\"\n*LanguageLevel: \"3\"\n*ColorDevice: True\n"
                    "*DefaultColorSpace: RGB\n*FileSystem: False\n*Throughput: \"1\"\n"
                    "*TTRasterizer: Type42\n*OpenUI *PageSize: PickOne\n"
                    "*OrderDependency: 10 AnySetup *PageSize\n*DefaultPageSize: A4\n"
                    "*PageSize A4/A4: \"<</PageSize[595 842]>>setpagedevice\"\n*CloseUI: *PageSize\n"
                    "*OpenUI *PageRegion: PickOne\n*OrderDependency: 10 AnySetup *PageRegion\n"
                    "*DefaultPageRegion: A4\n*PageRegion A4/A4: \"<</PageSize[595 842]>>setpagedevice\"\n"
                    "*CloseUI: *PageRegion\n*DefaultImageableArea: A4\n"
                    "*ImageableArea A4/A4: \"0 0 595 842\"\n*DefaultPaperDimension: A4\n"
                    "*PaperDimension A4/A4: \"595 842\"\n");
    addQueue(name, deviceUri, { "-P", ppd.string() });
}

std::string PrivateCups::queueOptions(const std::string& name) const
{
    std::vector<std::string> env = kPlainEnv;
    env.push_back(environment());
    return runProgram({ "/usr/bin/lpoptions", "-p", name }, 15s, env).out;
}

void PrivateCups::removeQueue(const std::string& name)
{
    m_cups->lpadmin({ "-x", name });
}

} // namespace testsupport
