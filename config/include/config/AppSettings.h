// Settings of prnflash.cfg, read once at start-up and handed to the parts of
// the program that need them.
#pragma once

#include "config/Config.h"

#include <QString>
#include <cstdint>
#include <optional>
#include <resources/Texts.h>
#include <string>
#include <vector>

constexpr int kMaxMdl = 16;
constexpr int kMaxSysOid = 8;
constexpr int kMdlBytes = 64;
constexpr int kSysOidBytes = 128;

class AppSettings
{
public:
    AppSettings() = default;
    virtual ~AppSettings() = default;
    AppSettings(const AppSettings&) = delete;
    AppSettings& operator=(const AppSettings&) = delete;

    // [General], in the order the program has always read it. Reads the file
    // once, and keeps what it read for ReadOptionalSettings.
    void ReadGeneralSettings();
    // [Optional]; read only once the single-instance check has passed, from
    // what ReadGeneralSettings read (the file itself when that did not run).
    void ReadOptionalSettings();

    // The file as it is now, under the Encoding flag: each call reads it once,
    // so take one per operation and read every key of it from that one.
    ConfigSource config() const { return ConfigSource::read(m_iEncoding, m_szConfigPath); }

    // The model names and system object identifiers as multi-strings: each
    // entry followed by a zero byte, the list closed by one more.
    QByteArray mdlMultiString() const;
    QByteArray sysOidMultiString() const;
    // The same system object identifiers, one text each.
    std::vector<std::string> sysOidTexts() const;

    // [General]
    int m_iEncoding = 1;
    QString m_szModuleName;
    QString m_szModelName;
    int m_iMdlCount = 0;
    char m_aszMdl[kMaxMdl][kMdlBytes] {};
    int m_iNetDownload = 1;
    signed char m_cSysOidCount = 0;
    char m_aszSysOid[kMaxSysOid][kSysOidBytes] {};
    int m_iLanguageSetting = 0;
    int m_iFwCount = 0;
    uint16_t m_wVID = 0;
    uint16_t m_wPID = 0;

    // [Optional]
    int m_iPktCount = 1;
    int m_iPktInterval = 0;
    int m_iWaitingTime = 2000;
    int m_iRepeatCount = 1;
    int m_iSendTimeout = 300000; // ms; send/receive time-out of a printer connection

    // Folder of the firmware package, no trailing '/': the executable's own,
    // or the one the command line names (prnflash --package DIR).
    QString m_szModuleDir;
    QString m_szConfigPath; // m_szModuleDir + "/prnflash.cfg"
    int m_iLanguage = 0; // 0..kLanguageCount-1, chooses the texts

private:
    // What ReadGeneralSettings read, and from where, until ReadOptionalSettings.
    std::optional<ConfigSource> m_startupFile;
    QString m_startupPath;
};

// Maps the Language setting to a language index (values outside 0..9 give 0).
int MapLanguage(int languageSetting);

// The text `id` in the configured language.
QString LoadText(const AppSettings& settings, int id);

// The name of the family's instance lock (and of its wake-up message):
// "XX_FWDL_<VID>_<PID>", four upper-case hexadecimal digits each. Every
// program that updates printers of the family holds it while it runs.
QString FamilyInstanceName(const AppSettings& settings);

// The community used when a caller gives none: the build's setting, or the
// environment variable PRNNET_DEFAULT_COMMUNITY when set.
QByteArray DefaultCommunity();
