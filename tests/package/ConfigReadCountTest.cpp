// How often the readers open prnflash.cfg: once per use, not once per key.
// The kernel counts the opens (inotify), so no hook in the reader is needed
// and any path that opens the file is seen.
#include "TestSupport.h"
#include "config/AppSettings.h"
#include "transfer/FirmwarePackage.h"
#include "transfer/Readiness.h"

#include <QString>
#include <array>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <platform/UniqueFd.h>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

// Opens of one file since the last call. Closes are watched as well: the
// kernel merges an event into an identical one still unread, so opens in a
// row would otherwise count as one.
class OpenCounter
{
public:
    explicit OpenCounter(const std::filesystem::path& file)
        : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (m_fd)
            m_watch = ::inotify_add_watch(m_fd.get(), file.c_str(), IN_OPEN | IN_CLOSE);
    }
    bool valid() const { return m_fd && m_watch >= 0; }

    int opens()
    {
        int count = 0;
        alignas(inotify_event) std::array<char, 4096> buf;
        for (;;) {
            const ssize_t n = ::read(m_fd.get(), buf.data(), buf.size());
            if (n <= 0)
                return count;
            for (ssize_t at = 0; at < n;) {
                inotify_event event {};
                std::memcpy(&event, buf.data() + at, sizeof event);
                count += (event.mask & IN_OPEN) != 0 ? 1 : 0;
                at += static_cast<ssize_t>(sizeof event + event.len);
            }
        }
    }

private:
    platform::UniqueFd m_fd;
    int m_watch = -1;
};

std::string stored(int encoding, const std::string& value)
{
    if (encoding == 0)
        return value;
    return EncodeConfigValue(reinterpret_cast<const unsigned char*>(value.data()),
                             static_cast<int>(value.size()))
        .toStdString();
}

// Every [General] and [Optional] key the program reads at start, full lists,
// a [Granted] rule that only its exact key grants, and a package of two files.
std::string fullConfig(int encoding)
{
    auto line = [encoding](const std::string& key, const std::string& value) {
        return key + "=" + stored(encoding, value) + "\n";
    };
    std::string text = "[General]\nEncoding=" + std::to_string(encoding) + "\n";
    text += line("ModuleName", "prn") + line("ModelName", "Quillar K480") + line("MDLCnt", "16");
    for (int i = 0; i < 16; ++i)
        text += line("MDL" + std::to_string(i), "K" + std::to_string(i));
    text += line("NetDownload", "1") + line("SysOIDCnt", "8");
    for (int i = 0; i < 8; ++i)
        text += line("SysOID" + std::to_string(i), "1.3.6.1.4.1.32473.1." + std::to_string(i));
    text += line("Language", "2") + line("FwCount", "2") + line("VID", "1A2B") + line("PID", "3C4D");
    text += "[Optional]\n" + line("PktCount", "3") + line("PktInterval", "10") + line("WaitingTime", "500")
        + line("RepeatCnt", "2") + line("SendTimeout", "9000");
    text += "[Granted]\n" + line("S0A01030", "1");
    for (int n = 0; n < 2; ++n) {
        text += "[Fw" + std::to_string(n) + "]\n" + line("FileName", "f" + std::to_string(n) + ".bin")
            + line("FileSize", "100") + line("SubCmdCnt", "2") + line("Cmd0", "1B 45") + line("Cmd1", "0D");
    }
    return text;
}

class ConfigReadCount : public ::testing::TestWithParam<int>
{
protected:
    void SetUp() override
    {
        testsupport::writeFile(file(), fullConfig(GetParam()));
        m_settings.m_szModuleDir = QString::fromStdString(m_dir.path().string());
        m_settings.m_szConfigPath = QString::fromStdString(file().string());
    }
    std::filesystem::path file() const { return m_dir / "prnflash.cfg"; }

    testsupport::TempDir m_dir;
    AppSettings m_settings;
};

TEST_P(ConfigReadCount, StartUpReadsTheFileOnce)
{
    OpenCounter counter(file());
    ASSERT_TRUE(counter.valid());
    m_settings.ReadGeneralSettings();
    m_settings.ReadOptionalSettings();
    EXPECT_EQ(counter.opens(), 1);

    // Every key still arrives, from that one read.
    EXPECT_EQ(m_settings.m_iEncoding, GetParam());
    EXPECT_EQ(m_settings.m_szModelName, "Quillar K480");
    EXPECT_EQ(m_settings.m_iMdlCount, 16);
    EXPECT_STREQ(m_settings.m_aszMdl[15], "K15");
    EXPECT_EQ(m_settings.m_cSysOidCount, 8);
    EXPECT_STREQ(m_settings.m_aszSysOid[7], "1.3.6.1.4.1.32473.1.7");
    EXPECT_EQ(m_settings.m_iLanguage, 2);
    EXPECT_EQ(m_settings.m_wVID, 0x1A2B);
    EXPECT_EQ(m_settings.m_wPID, 0x3C4D);
    EXPECT_EQ(m_settings.m_iPktCount, 3);
    EXPECT_EQ(m_settings.m_iRepeatCount, 3);
    EXPECT_EQ(m_settings.m_iSendTimeout, 9000);

    // A second [Optional] read has no start-up read left to share: it reads the file.
    m_settings.ReadOptionalSettings();
    EXPECT_EQ(counter.opens(), 1);
    EXPECT_EQ(m_settings.m_iWaitingTime, 500);
}

// A readiness check that falls through to the exact key, the status word, and
// the whole package each read the file once.
TEST_P(ConfigReadCount, EachOperationReadsTheFileOnce)
{
    m_settings.ReadGeneralSettings();
    OpenCounter counter(file());
    ASSERT_TRUE(counter.valid());

    EXPECT_TRUE(IsUpdateGranted(m_settings.config(), 0x0A, 1, 30));
    EXPECT_EQ(counter.opens(), 1);

    PRINTER_STATUS status {};
    status.printer_state = 0x0A;
    status.error_class = 1;
    status.error_code = 31;
    QString text;
    GetPrinterStatusText(m_settings, status, false, text, 64);
    EXPECT_EQ(text, LoadText(m_settings, 122));
    EXPECT_EQ(counter.opens(), 1);

    // The rows of one list fill share one source.
    const ConfigSource fill = m_settings.config();
    for (const unsigned char code : { 30, 31, 30 }) {
        status.error_code = code;
        GetPrinterStatusText(m_settings, fill, status, false, text, 64);
        EXPECT_EQ(text, LoadText(m_settings, code == 30 ? 120 : 122)) << int(code);
    }
    EXPECT_EQ(counter.opens(), 1);

    const FirmwarePackage package
        = LoadFirmwarePackage(m_settings.config(), m_settings.m_szModuleDir, m_settings.m_iFwCount);
    ASSERT_EQ(package.rows.size(), 2u);
    EXPECT_EQ(package.rows[1].FileName, "f1.bin");
    EXPECT_EQ(package.rows[1].entry.SubCmdCnt, 2);
    EXPECT_EQ(package.totalSize, 200);
    EXPECT_EQ(counter.opens(), 1);
}

// A source keeps the file as it was when taken; the next operation's source
// sees the file as it is then.
TEST_P(ConfigReadCount, EachOperationSeesTheFileAsItIsThen)
{
    m_settings.ReadGeneralSettings();
    const ConfigSource before = m_settings.config();
    std::string changed = fullConfig(GetParam());
    changed.replace(changed.find("S0A01030"), 8, "S0A01031");
    testsupport::writeFile(file(), changed);

    EXPECT_TRUE(IsUpdateGranted(before, 0x0A, 1, 30));
    EXPECT_FALSE(IsUpdateGranted(before, 0x0A, 1, 31));
    const ConfigSource after = m_settings.config();
    EXPECT_FALSE(IsUpdateGranted(after, 0x0A, 1, 30));
    EXPECT_TRUE(IsUpdateGranted(after, 0x0A, 1, 31));
}

INSTANTIATE_TEST_SUITE_P(Encodings, ConfigReadCount, ::testing::Values(0, 1),
                         [](const auto& p) { return p.param == 0 ? "Plain" : "Encoded"; });

} // namespace
