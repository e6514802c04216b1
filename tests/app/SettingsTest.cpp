// Settings of prnflash.cfg as the application object reads them.
#include <QDir>
#include <TestSupport.h>
#include <app/MorvathFWDLApp.h>
#include <climits>
#include <gtest/gtest.h>
#include <platform/System.h>
#include <transfer/CommandLineSend.h>
#include <transfer/FirmwarePackage.h>

namespace {

// Follows prnflash.cfg from its text to the values the program works with. A case pairs a
// configuration with a check function; SettingsTest writes the text into a fresh folder, reads the
// general and then the optional settings, and hands the result to the check. A null config means
// that no file is written, so the defaults show. The other tests cover hex parsing, the instance
// name, progress arithmetic, library binding and the choice of package folder.
struct SettingsCase
{
    const char* name;
    const char* config;
    void (*check)(const AppSettings&);
};

// The checks are lambdas without captures, because they are stored as plain function pointers;
// what a check needs must come from the settings passed in.
const SettingsCase kCases[] = {
    { "defaults_without_file", nullptr,
      [](const AppSettings& s) {
          EXPECT_EQ(s.m_iEncoding, 1);
          EXPECT_EQ(s.m_iNetDownload, 1);
          EXPECT_EQ(s.m_iFwCount, 0);
          EXPECT_EQ(s.m_wVID, 0);
          EXPECT_EQ(s.m_iPktCount, 1);
          EXPECT_EQ(s.m_iPktInterval, 0);
          EXPECT_EQ(s.m_iWaitingTime, 2000);
          EXPECT_EQ(s.m_iRepeatCount, 1);
          EXPECT_EQ(s.m_iSendTimeout, 300000);
      } },
    { "mdl_list_stops_at_first_empty",
      "[General]\nEncoding=0\nMDLCnt=5\nMDL0=Alpha\nMDL1=Beta\nMDL2=\nMDL3=Delta\n",
      [](const AppSettings& s) {
          // MDL2 is empty, so the count drops from the configured 5 to 2 and MDL3 is not reached.
          EXPECT_EQ(s.m_iMdlCount, 2);
          EXPECT_STREQ(s.m_aszMdl[1], "Beta");
          // Names end in a zero byte and one more ends the list: 6 for Alpha, 5 for Beta and 1
          // make 12. The length is given because the text contains zeros.
          EXPECT_EQ(s.mdlMultiString(), QByteArray("Alpha\0Beta\0\0", 12));
      } },
    { "mdl_count_above_list_room",
      "[General]\nEncoding=0\nMDLCnt=40\nMDL0=a\nMDL1=b\nMDL2=c\nMDL3=d\nMDL4=e\nMDL5=f\nMDL6=g\nMDL7=h\n"
      "MDL8=i\nMDL9=j\nMDL10=k\nMDL11=l\nMDL12=m\nMDL13=n\nMDL14=o\nMDL15=p\nMDL16=q\n",
      [](const AppSettings& s) { EXPECT_EQ(s.m_iMdlCount, 16); } },
    { "sysoid_count_cut_to_8_bits_then_bounded", "[General]\nEncoding=0\nSysOIDCnt=300\n",
      [](const AppSettings& s) { EXPECT_EQ(s.m_cSysOidCount, 8); } }, // 300 -> 44 -> list room 8
    { "sysoid_negative_count", "[General]\nEncoding=0\nSysOIDCnt=-2\n",
      [](const AppSettings& s) { EXPECT_EQ(s.m_cSysOidCount, 0); } },
    { "sysoid_entries_empty_included",
      "[General]\nEncoding=0\nSysOIDCnt=3\nSysOID0=1.3.6.1.4.1.32473.1.2\nSysOID2=1.3.6.1.4.1.32473.1.3\n",
      [](const AppSettings& s) {
          // SysOID1 is absent but keeps its place, unlike the MDL list, which ends at a gap.
          EXPECT_EQ(s.m_cSysOidCount, 3);
          // Each OID has 21 characters: 22 with its zero, 1 for the empty entry, 22 again and 1
          // for the end make 46. The middle zero is written \000 because a shorter escape would
          // swallow the digit 1 that follows it.
          EXPECT_EQ(s.sysOidMultiString(),
                    QByteArray("1.3.6.1.4.1.32473.1.2\0\0001.3.6.1.4.1.32473.1.3\0\0", 46));
      } },
    { "language_outside_range_is_english", "[General]\nEncoding=0\nLanguage=12\n",
      [](const AppSettings& s) { EXPECT_EQ(s.m_iLanguage, 0); } },
    { "language_mapped", "[General]\nEncoding=0\nLanguage=3\n",
      [](const AppSettings& s) { EXPECT_EQ(s.m_iLanguage, 3); } },
    { "vid_pid_hex_low_16_bits", "[General]\nEncoding=0\nVID=04f9\nPID=0x12345\n",
      [](const AppSettings& s) {
          // The 0x prefix is optional and the value is cut to 16 bits: 0x12345 becomes 0x2345.
          EXPECT_EQ(s.m_wVID, 0x04F9);
          EXPECT_EQ(s.m_wPID, 0x2345);
      } },
    // "%x" with a sign and blanks, as the sub-command parser reads it.
    { "vid_pid_signed_hex", "[General]\nEncoding=0\nVID=\" -1\"\nPID=+0x04F9\n",
      [](const AppSettings& s) {
          // -1 wraps to all ones, of which the low 16 bits are kept.
          EXPECT_EQ(s.m_wVID, 0xFFFF);
          EXPECT_EQ(s.m_wPID, 0x04F9);
      } },
    { "repeat_count_saturates", "[General]\nEncoding=0\n[Optional]\nRepeatCnt=2147483647\n",
      [](const AppSettings& s) { EXPECT_EQ(s.m_iRepeatCount, INT_MAX); } },
    { "optional_bounds",
      "[General]\nEncoding=0\n[Optional]\nPktCount=0\nPktInterval=-3\nRepeatCnt=2\nWaitingTime=500\n"
      "SendTimeout=-1\n",
      [](const AppSettings& s) {
          // Values below the permitted range are raised to its lower end: a packet count of 0
          // becomes 1 and an interval of -3 becomes 0.
          EXPECT_EQ(s.m_iPktCount, 1);
          EXPECT_EQ(s.m_iPktInterval, 0);
          // The field holds the configured number plus one, so RepeatCnt=2 gives 3. That is why
          // the row above must stop at INT_MAX instead of overflowing.
          EXPECT_EQ(s.m_iRepeatCount, 3);
          EXPECT_EQ(s.m_iWaitingTime, 500);
          // A negative time-out falls back to the default, not to 0.
          EXPECT_EQ(s.m_iSendTimeout, 300000);
      } },
};

class SettingsTest : public ::testing::TestWithParam<SettingsCase>
{
};

TEST_P(SettingsTest, ReadsAsConfigured)
{
    testsupport::TempDir dir;
    AppSettings settings;
    settings.m_szConfigPath = QString::fromStdString((dir / "prnflash.cfg").string());
    // std::string must not be built from a null pointer, so the file is skipped for the row
    // without a configuration.
    if (GetParam().config)
        testsupport::writeFile(dir / "prnflash.cfg", GetParam().config);
    settings.ReadGeneralSettings();
    settings.ReadOptionalSettings();
    GetParam().check(settings);
}

INSTANTIATE_TEST_SUITE_P(Config, SettingsTest, ::testing::ValuesIn(kCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// VID/PID and the sub-commands read "%x" the same way: the low byte agrees.
TEST(HexReaders, VidAndSubCommandAgree)
{
    testsupport::TempDir dir;
    // The texts probe where the readers could part: signs, prefixes, leading blanks, a digit run
    // that breaks off and more digits than 32 bits hold. For example, "12g4" stops at g and gives
    // 0x12, and "-0x10" gives a low byte of 0xF0.
    for (const char* text : { "04F9", "-1", "+0x7f", "0x", "-0x10", "12g4", "\t 1aB", "FFFFFFFFF" }) {
        SCOPED_TRACE(text);
        testsupport::writeFile(dir / "prnflash.cfg",
                               std::string("[General]\nEncoding=0\nVID=") + text + "\n");
        AppSettings settings;
        settings.m_szConfigPath = QString::fromStdString((dir / "prnflash.cfg").string());
        settings.ReadGeneralSettings();
        unsigned char bytes[kMaxSubCommandBytes] = {};
        ASSERT_EQ(ParseSubCommand(QString::fromLatin1(text), bytes), 1);
        // A sub-command is one byte while the VID has 16 bits, so just the low byte can be
        // compared.
        EXPECT_EQ(settings.m_wVID & 0xFF, bytes[0]);
    }
}

TEST(InstanceName, FourUpperCaseHexDigitsEach)
{
    CMorvathFWDLApp app({});
    // No settings have been read yet, so both ids are 0 and still fill four digits.
    EXPECT_EQ(app.InstanceName(), QStringLiteral("XX_FWDL_0000_0000"));
    app.m_wVID = 0x4f9;
    app.m_wPID = 0xabcd;
    EXPECT_EQ(app.InstanceName(), QStringLiteral("XX_FWDL_04F9_ABCD"));
}

// The finished files' share and the current file's share are rounded down separately. In the row
// expecting 77, 200/3 gives 66 and 1 of 3 bytes gives 33, then 11. The last row passes 32 bits, so
// the product with 100 has to be formed in 64 bits.
TEST(ProgressPercent, IntegerArithmeticPerFile)
{
    struct Case
    {
        int file, count;
        uint64_t sent, size;
        int expected;
    };
    const Case cases[] = {
        { 0, 2, 50, 100, 25 },
        { 0, 2, 100, 100, 50 },
        { 1, 2, 100, 100, 100 },
        { 0, 1, 4096, 8192, 50 },
        { 2, 3, 1, 3, 77 }, // 66 + 33/3
        { 0, 1, 0, 0, 100 }, // a file of 0 bytes is complete once its empty block went out
        { 0, 1, (1ULL << 32) + 7, (1ULL << 33), 50 }, // no overflow on large files
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProgressPercent(c.file, c.count, c.sent, c.size), c.expected)
            << c.file << "/" << c.count << " " << c.sent << "/" << c.size;
}

} // namespace

namespace {

// The table binds by name from the libraries beside the program; here that is
// the build folder, which holds all three.
TEST(BoundLibraries, BindsEveryFunctionFromItsLibrary)
{
    // The table starts unbound; Bind() has to run before a function is taken from it.
    BoundLibraries libraries;
    libraries.Bind();
    const BoundFunctions& f = libraries.functions();
    ASSERT_TRUE(libraries.netLoaded());
    // The casts bring functions of different types into one array, so a loop can test them. The
    // list is kept by hand: a function added to the table is not covered until it is added here.
    const void* net[]
        = { reinterpret_cast<void*>(f.NetworkConnect),      reinterpret_cast<void*>(f.NetworkConnectNonBlock),
            reinterpret_cast<void*>(f.NetworkRead),         reinterpret_cast<void*>(f.NetworkWrite),
            reinterpret_cast<void*>(f.NetworkClose),        reinterpret_cast<void*>(f.NetworkReadStatusV3),
            reinterpret_cast<void*>(f.NetworkReadStatusV4), reinterpret_cast<void*>(f.IsValidIpAddrV6),
            reinterpret_cast<void*>(f.IpAddrV6Cmp),         reinterpret_cast<void*>(f.SNMPGetV4),
            reinterpret_cast<void*>(f.SNMPGetV6),           reinterpret_cast<void*>(f.EncodeOID),
            reinterpret_cast<void*>(f.GetRAWPortNum),       reinterpret_cast<void*>(f.FindSnmpAgentEx),
            reinterpret_cast<void*>(f.FindSnmpAgentExV6),   reinterpret_cast<void*>(f.FindSnmpAgentPro),
            reinterpret_cast<void*>(f.FindSnmpAgentProEx1) };
    for (const void* p : net)
        EXPECT_NE(p, nullptr);
    // These two are asserted apart because the functions below come from two libraries, and a null
    // entry would say little if its library had not loaded.
    ASSERT_TRUE(libraries.devLoaded());
    ASSERT_TRUE(libraries.usbLoaded());
    const void* usb[] = { reinterpret_cast<void*>(f.DUOpenConnection),
                          reinterpret_cast<void*>(f.DUReadData),
                          reinterpret_cast<void*>(f.DUWriteData),
                          reinterpret_cast<void*>(f.DUCloseConnection),
                          reinterpret_cast<void*>(f.DUEnumPrinter),
                          reinterpret_cast<void*>(f.DUEnumPrinterEx),
                          reinterpret_cast<void*>(f.DUGetDevicePath),
                          reinterpret_cast<void*>(f.DUGetDeviceID),
                          reinterpret_cast<void*>(f.USBConnectByPrinterName),
                          reinterpret_cast<void*>(f.USBWrite),
                          reinterpret_cast<void*>(f.USBDisconnect),
                          reinterpret_cast<void*>(f.USBReadStatus),
                          reinterpret_cast<void*>(f.USBGetSymbolicNameByPortEx),
                          reinterpret_cast<void*>(f.DecodeStatusFromDeviceID) };
    for (const void* p : usb)
        EXPECT_NE(p, nullptr);

    // The mangled name the USB library is bound by is the one the network
    // library exports for the same function; the table takes libprnusb's.
    const auto net2 = platform::Library::open("libprnnet.so");
    // Checked before use, since the symbol lookup below goes through it.
    ASSERT_TRUE(net2);
    const void* netDecode = net2->symbol(kSymDecodeStatusFromDeviceID);
    // Without this check the comparison that follows would also hold if the network library did
    // not export the name.
    EXPECT_NE(netDecode, nullptr);
    EXPECT_NE(reinterpret_cast<void*>(f.DecodeStatusFromDeviceID), netDecode) << "taken from libprnusb only";

    libraries.Unbind();
    // The entry must return to null, so that callers testing for a missing function do not call
    // into a library that was let go.
    EXPECT_EQ(libraries.functions().NetworkWrite, nullptr);
}

// The package option: only before the switch, one folder, made absolute.
TEST(PackageOption, TakenBeforeTheSwitchOnly)
{
    // A relative folder is resolved against the current directory, so the expected result for
    // "pkg/../fw" is built from it.
    const QString cwd = QDir::currentPath();
    struct Case
    {
        QStringList in;
        QString dir;
        QStringList rest;
    };
    const Case cases[] = {
        { { "/n", "10.0.0.5" }, {}, { "/n", "10.0.0.5" } },
        { { "--package", "/srv/fw/", "/n", "10.0.0.5" }, "/srv/fw", { "/n", "10.0.0.5" } },
        { { "--package=/srv//fw/./k480" }, "/srv/fw/k480", {} },
        { { "--package", "pkg/../fw" }, cwd + "/fw", {} },
        // After the switch it is the caller's window class and title.
        { { "/n", "10.0.0.5", "--package", "/srv/fw" }, {}, { "/n", "10.0.0.5", "--package", "/srv/fw" } },
        { { "--package", "/srv/fw", "--help" }, "/srv/fw", { "--help" } },
    };
    // Besides the folder, the remaining arguments are compared: the option and its value must be
    // gone and the others left in order. The folder comes back tidied, without a trailing or
    // doubled slash or a "." step.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in.join(QLatin1Char(' ')).toStdString());
        const PrnflashCommandLine line = ParsePrnflashOptions(c.in);
        EXPECT_TRUE(line.error.isEmpty()) << line.error.toStdString();
        EXPECT_EQ(line.packageDir, c.dir);
        EXPECT_EQ(line.args, c.rest);
    }
}

// prnflash.cfg and the firmware files come from the folder given; the
// program's folder is the default.
TEST(PackageOption, SettingsComeFromThePackageFolder)
{
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "prnflash.cfg", "[General]\nEncoding=0\nModelName=K480\nVID=04F9\n");
    const QString folder = QString::fromStdString(dir.path().string());
    CMorvathFWDLApp app({}, folder);
    // Sets the folder and the configuration path and also reads the settings, which is why the
    // model name and the VID can be checked right after it.
    app.LocatePackage();
    EXPECT_EQ(app.m_szModuleDir, folder);
    EXPECT_EQ(app.m_szConfigPath, folder + "/prnflash.cfg");
    EXPECT_EQ(app.m_szModelName, QStringLiteral("K480"));
    EXPECT_EQ(app.InstanceName(), QStringLiteral("XX_FWDL_04F9_0000"));
    // An empty text means nothing is missing; otherwise the text is shown with the failure.
    EXPECT_TRUE(app.MissingPackage().isEmpty()) << app.MissingPackage().toStdString();

    // Given no folder, the application must fall back to the one its own program file is in.
    CMorvathFWDLApp installed({});
    installed.LocatePackage();
    EXPECT_EQ(installed.m_szModuleDir, QString::fromStdString(platform::moduleDir()));
    // The root folder: no doubled '/'.
    CMorvathFWDLApp root({}, QStringLiteral("/"));
    root.LocatePackage();
    EXPECT_EQ(root.m_szConfigPath, QStringLiteral("/prnflash.cfg"));
}

} // namespace
