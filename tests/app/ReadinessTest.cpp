// The [Granted] rules, the status words and the download errors.
#include <TestSupport.h>
#include <config/AppSettings.h>
#include <gtest/gtest.h>
#include <transfer/Readiness.h>

namespace {

// Writes a small prnflash.cfg, reads it through AppSettings and checks what the readiness
// functions make of it: whether a state and its error bytes permit an update, and which status
// word goes with it. useConfig has to run before a test queries m_settings, since nothing else
// fills the temporary folder. The tests outside the fixture need no configuration; they cover the
// download error names and the readers when no library functions are bound.
class ReadinessTest : public ::testing::Test
{
protected:
    // The text continues the [General] section, so a test can start with plain keys such as
    // Language and open its own sections after them.
    void useConfig(const std::string& text)
    {
        testsupport::writeFile(m_dir / "prnflash.cfg", "[General]\nEncoding=0\n" + text);
        m_settings.m_szConfigPath = QString::fromStdString((m_dir / "prnflash.cfg").string());
        m_settings.ReadGeneralSettings();
    }
    testsupport::TempDir m_dir;
    AppSettings m_settings;
};

TEST_F(ReadinessTest, GrantedRules)
{
    // A key is S, the state as two hex digits, the class as two decimal digits and the code as
    // three: 0x0A, 1, 30 gives S0A01030.
    useConfig("[Granted]\nS00*=1\nS0A01030=1\nS0B*=0\nS0B02004=1\n");
    struct Case
    {
        unsigned char state, cls, code;
        bool granted;
    };
    const Case cases[] = {
        { 0x00, 9, 99, true }, // S00*: any error bytes
        { 0x0A, 1, 30, true }, // exact key
        { 0x0A, 1, 31, false }, // another code
        { 0x0A, 0, 0, false }, // no wildcard for 0A
        { 0x0B, 2, 4, true }, // S0B*=0 grants nothing, the exact key is still tried
        { 0x0B, 2, 5, false },  { 199, 0, 0, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsUpdateGranted(m_settings.config(), c.state, c.cls, c.code), c.granted)
            << int(c.state) << " " << int(c.cls) << " " << int(c.code);
}

TEST_F(ReadinessTest, MissingGrantedSectionGrantsNothing)
{
    // Without rules even state 0 with no error bytes is refused.
    useConfig("");
    EXPECT_FALSE(IsUpdateGranted(m_settings.config(), 0, 0, 0));
}

TEST_F(ReadinessTest, StatusWords)
{
    useConfig("Language=3\n[Granted]\nS00*=1\n");
    // Overrides the 3 just read, because the table below holds English words; the test returns to
    // 3 at its end.
    m_settings.m_iLanguage = 0;
    struct Case
    {
        unsigned char state;
        bool completed;
        const char* text;
    };
    const Case cases[] = {
        { 199, true, "Updating" }, // even after a finished transfer
        { 0, true, "Completed" },
        { 0, false, "Not complete" },
        { 5, false, "Not Ready" },
    };
    for (const auto& c : cases) {
        PRINTER_STATUS status {};
        status.printer_state = c.state;
        QString text;
        const int len = GetPrinterStatusText(m_settings, status, c.completed, text, 256);
        EXPECT_EQ(text, QString::fromLatin1(c.text));
        EXPECT_EQ(len, text.size());
    }
    PRINTER_STATUS status {};
    QString cut;
    // The limit of 4 includes room for a terminator, so three characters of "Not complete" remain
    // and the result is the cut length.
    EXPECT_EQ(GetPrinterStatusText(m_settings, status, false, cut, 4), 3);
    EXPECT_EQ(cut, QStringLiteral("Not"));
    m_settings.m_iLanguage = 3;
    GetPrinterStatusText(m_settings, status, true, cut, 256);
    EXPECT_NE(cut, QStringLiteral("Completed")); // the current language's word
    EXPECT_FALSE(cut.isEmpty());
}

TEST(DownloadErrors, NamesAndClasses)
{
    struct Case
    {
        unsigned char cls, code;
        const char* name;
    };
    const Case cases[] = {
        { 1, 30, "016-501" }, { 1, 31, "016-502" }, { 1, 32, "016-744" }, { 1, 33, "016-745" },
        { 1, 34, "" },        { 2, 30, "" },        { 0, 0, "" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetDownloadErrorName(c.cls, c.code), QString::fromLatin1(c.name));
        EXPECT_EQ(IsDownloadError(c.cls, c.code), *c.name != '\0');
    }
}

TEST(ErrorReaders, MissingLibrariesFailQuietly)
{
    const BoundFunctions none;
    // The 7 is a marker: a failed read must leave the caller's byte as it was.
    unsigned char cls = 7, code = 7;
    EXPECT_FALSE(ReadUsbErrorDetails(none, 1, cls, code));
    EXPECT_FALSE(ReadNetErrorDetails(none, "127.0.0.1", "public", cls, code));
    EXPECT_EQ(cls, 7);
    char version[16] = "x";
    EXPECT_TRUE(GetFirmwareVersion(none, "127.0.0.1", "public", 4, version, sizeof version));
    EXPECT_STREQ(version, ""); // no answer: an empty text
}

} // namespace
