// The start-up settings read: one read of prnflash.cfg for all its keys
// against one read per key (as it was done before), side by side in one run,
// on a file in the system's temporary folder, plain and encoded.
//
//   prncfgbench [rounds]
//
// "per key" reads the 39 keys of [General] and [Optional] in the program's
// order, each through the readers that take a path (one open, read and parse
// of the file each). "per key, scan" is the cheaper reader of before: one read
// of the file per key, then a line scan that stops at the key (no decoding).
// It bounds the old cost from below. The figures are medians; the ratio is
// what counts.
#include <algorithm>
#include <chrono>
#include <config/AppSettings.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <platform/Profile.h>
#include <platform/TextScan.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReadsPerSample = 50;

struct Key
{
    const char* section;
    std::string name;
    bool text;
};

// The start-up keys in the order AppSettings reads them.
std::vector<Key> startUpKeys()
{
    std::vector<Key> keys = { { "General", "Encoding", false },
                              { "General", "ModuleName", true },
                              { "General", "ModelName", true },
                              { "General", "MDLCnt", false } };
    for (int i = 0; i < 16; ++i)
        keys.push_back({ "General", "MDL" + std::to_string(i), true });
    keys.push_back({ "General", "NetDownload", false });
    keys.push_back({ "General", "SysOIDCnt", false });
    for (int i = 0; i < 8; ++i)
        keys.push_back({ "General", "SysOID" + std::to_string(i), true });
    for (const char* k : { "Language", "FwCount" })
        keys.push_back({ "General", k, false });
    for (const char* k : { "VID", "PID" })
        keys.push_back({ "General", k, true });
    for (const char* k : { "PktCount", "PktInterval", "WaitingTime", "RepeatCnt", "SendTimeout" })
        keys.push_back({ "Optional", k, false });
    return keys;
}

std::string stored(int encoding, const std::string& value)
{
    if (encoding == 0)
        return value;
    return EncodeConfigValue(reinterpret_cast<const unsigned char*>(value.data()),
                             static_cast<int>(value.size()))
        .toStdString();
}

// Full model and sysObjectID lists, then a package of eight files with
// sub-commands, as a shipped file holds them.
std::string configText(int encoding)
{
    auto line = [encoding](const std::string& key, const std::string& value) {
        return key + "=" + stored(encoding, value) + "\n";
    };
    std::string text = "; prnflash.cfg for the bench\n[General]\nEncoding=" + std::to_string(encoding) + "\n";
    text += line("ModuleName", "Quillar MX firmware") + line("ModelName", "Quillar MX-5100")
        + line("MDLCnt", "16");
    for (int i = 0; i < 16; ++i)
        text += line("MDL" + std::to_string(i), "MV-51" + std::to_string(10 + i));
    text += line("NetDownload", "1") + line("SysOIDCnt", "8");
    for (int i = 0; i < 8; ++i)
        text += line("SysOID" + std::to_string(i), "1.3.6.1.4.1.32473.1." + std::to_string(i));
    text += line("Language", "0") + line("FwCount", "8") + line("VID", "2F1A") + line("PID", "0051");
    text += "\n[Optional]\n" + line("PktCount", "2") + line("PktInterval", "50") + line("WaitingTime", "2000")
        + line("RepeatCnt", "0") + line("SendTimeout", "300000");
    text += "\n[Granted]\n" + line("S00*", "1") + line("S0A01030", "1");
    for (int n = 0; n < 8; ++n) {
        text += "\n[Fw" + std::to_string(n) + "]\n" + line("FileName", "fw" + std::to_string(n) + ".bin")
            + line("ReleaseDate", "2026-11-30") + line("Content", "GeneralFW") + line("Version", "01.03.00")
            + line("SubCmdCnt", "4");
        for (int k = 0; k < 4; ++k)
            text += line("Cmd" + std::to_string(k), "1B 25 2D 31 32 33 34 35 58")
                + line("Cmd" + std::to_string(k) + "_PostDelay", "100");
    }
    return text;
}

void perKey(const std::vector<Key>& keys, int encoding, const QString& path)
{
    for (const Key& k : keys) {
        const int enc = k.name == "Encoding" ? 0 : encoding;
        if (k.text) {
            QString out;
            ReadConfigString(enc, QString::fromLatin1(k.section), QString::fromStdString(k.name), QString(),
                             out, 128, path);
        } else {
            ReadConfigInt(enc, QString::fromLatin1(k.section), QString::fromStdString(k.name), 0, path);
        }
    }
}

// One read of the file per key and a scan that ends at the key.
void perKeyScan(const std::vector<Key>& keys, const std::string& path)
{
    for (const Key& k : keys) {
        std::string text;
        if (!platform::readProfileFile(path, text))
            continue;
        std::string_view rest = text;
        bool inSection = false;
        while (!rest.empty()) {
            const std::size_t nl = rest.find('\n');
            const platform::ProfileLine line = platform::parseProfileLine(rest.substr(0, nl));
            rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
            if (line.kind == platform::ProfileLine::Kind::Section)
                inSection = textscan::equalsNoCase(line.name, k.section);
            else if (inSection && line.kind == platform::ProfileLine::Kind::Setting
                     && textscan::equalsNoCase(line.name, k.name))
                break;
        }
    }
}

void once(const QString& path)
{
    AppSettings settings;
    settings.m_szConfigPath = path;
    settings.ReadGeneralSettings();
    settings.ReadOptionalSettings();
}

template<class F> double sampleMicros(F&& f)
{
    const auto start = Clock::now();
    for (int i = 0; i < kReadsPerSample; ++i)
        f();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kReadsPerSample;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 1000) : 21;
    const std::filesystem::path dir
        = std::filesystem::temp_directory_path() / ("prncfgbench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::vector<Key> keys = startUpKeys();
    std::printf("start-up settings read (%zu keys), median of %d rounds of %d reads, microseconds per read\n",
                keys.size(), rounds, kReadsPerSample);
    std::printf("%-8s %10s %10s %14s %16s %16s\n", "file", "once", "per key", "per key, scan",
                "per key / once", "scan / once");
    for (const int encoding : { 0, 1 }) {
        const std::filesystem::path file = dir / "prnflash.cfg";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << configText(encoding);
        const QString path = QString::fromStdString(file.string());
        std::vector<double> one;
        std::vector<double> each;
        std::vector<double> scan;
        for (int r = 0; r < rounds; ++r) {
            one.push_back(sampleMicros([&] { once(path); }));
            each.push_back(sampleMicros([&] { perKey(keys, encoding, path); }));
            scan.push_back(sampleMicros([&] { perKeyScan(keys, file.string()); }));
        }
        const double o = median(one);
        const double e = median(each);
        const double s = median(scan);
        std::printf("%-8s %10.1f %10.1f %14.1f %15.1fx %15.1fx\n", encoding == 0 ? "plain" : "encoded", o, e,
                    s, e / o, s / o);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
