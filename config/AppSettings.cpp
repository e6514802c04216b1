/*
 * Reads the program's settings from two sections of one configuration file, brings counts and
 * times into usable ranges, and derives texts and names from them. ReadGeneralSettings() must come
 * first: it finds the encoding flag, fills the lists and the language, and leaves the parsed file
 * behind. ReadOptionalSettings() takes that parsed file over, so both sections normally come from
 * one reading. The list and name functions work on the stored fields and do not go back to the
 * file.
 */
#include "config/AppSettings.h"

#include <QList>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <platform/TextScan.h>
#include <resources/Texts.h>
#include <utility>

#ifndef PRNNET_DEFAULT_COMMUNITY
#error "PRNNET_DEFAULT_COMMUNITY must be set by the build"
#endif

namespace {

const QString kGeneral = QStringLiteral("General");
const QString kOptional = QStringLiteral("Optional");

// Copies a text into a fixed record field, never splitting a character.
void copyBounded(char* dst, int room, const QString& text)
{
    // One byte is held back for the closing zero, so `room` must be at least 1. The callers' texts
    // are already cut, but in UTF-16 units: 63 units can need more than 63 bytes, hence this
    // second cut in bytes.
    const QByteArray utf8 = Utf8Prefix(text, room - 1);
    std::memcpy(dst, utf8.constData(), static_cast<size_t>(utf8.size()));
    dst[utf8.size()] = '\0';
}

// The "%x" reading of a VID/PID text (the sub-command parser's rules), kept
// to its low 16 bits; no number gives 0.
uint16_t parseHex16(const QString& text)
{
    const std::u16string_view s(reinterpret_cast<const char16_t*>(text.utf16()),
                                static_cast<std::size_t>(text.size()));
    const textscan::HexNumber n = textscan::scanHex(s);
    // A value of 0x12345 gives 0x2345.
    return static_cast<uint16_t>(n.found ? n.value & 0xFFFFu : 0u);
}

// Each entry is copied up to its own zero byte: "A" and "B" give A, 0, B, 0, 0, and a count of 0
// gives a single zero byte. `count` must not exceed the rows of the array.
template<int N> QByteArray multiString(const char (*entries)[N], int count)
{
    QByteArray out;
    for (int i = 0; i < count; ++i) {
        out.append(entries[i]);
        out.append('\0');
    }
    out.append('\0');
    return out;
}

} // namespace

int MapLanguage(int languageSetting)
{
    // Each value maps to itself, so only the range check changes anything: 9 stays 9, while 10 and
    // -1 give 0.
    static constexpr int kMap[kLanguageCount] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 };
    if (languageSetting < 0 || languageSetting >= kLanguageCount)
        return 0;
    return kMap[languageSetting];
}

QString LoadText(const AppSettings& settings, int id)
{
    return LoadTextFor(settings.m_iLanguage, id);
}

// Needs the VID and PID from ReadGeneralSettings(); before that both are 0. With 0xabc and 0x1f
// the name is "XX_FWDL_0ABC_001F": the fields are padded with zeros, and toUpper() raises the
// lower-case digits that arg() writes.
QString FamilyInstanceName(const AppSettings& settings)
{
    // The prefix is upper case already.
    return QStringLiteral("XX_FWDL_%1_%2")
        .arg(settings.m_wVID, 4, 16, QLatin1Char('0'))
        .arg(settings.m_wPID, 4, 16, QLatin1Char('0'))
        .toUpper();
}

QByteArray DefaultCommunity()
{
    // An empty variable counts as unset. Its text is cut to 63 bytes, the build's setting is not.
    const char* env = std::getenv("PRNNET_DEFAULT_COMMUNITY");
    if (env && *env)
        return QByteArray(env).left(63);
    return QByteArrayLiteral(PRNNET_DEFAULT_COMMUNITY);
}

void AppSettings::ReadGeneralSettings()
{
    // The flag itself is always plain; every other key is read under it.
    const int plain = 0;
    const ConfigSource file = ConfigSource::read(plain, m_szConfigPath);
    m_iEncoding = ReadConfigInt(file, kGeneral, QStringLiteral("Encoding"), 1);
    const ConfigSource cfg = file.withEncoding(m_iEncoding);
    m_startupFile = cfg;
    m_startupPath = m_szConfigPath;
    auto readString = [&](const QString& key, const QString& def, int size) {
        QString value;
        ReadConfigString(cfg, kGeneral, key, def, value, size);
        return value;
    };
    auto readInt = [&](const QString& key, int def) { return ReadConfigInt(cfg, kGeneral, key, def); };

    m_szModuleName = readString(QStringLiteral("ModuleName"), QString(), 64);
    m_szModelName = readString(QStringLiteral("ModelName"), QString(), 64);

    // The list holds 16 names: a larger count is cut to what it holds.
    m_iMdlCount = std::clamp(readInt(QStringLiteral("MDLCnt"), 0), 0, kMaxMdl);
    // The first empty name ends the list and lowers the count: with MDLCnt=5 and no MDL2, two
    // names remain and MDL3 and MDL4 are not read.
    for (int i = 0; i < m_iMdlCount; ++i) {
        const QString name = readString(QStringLiteral("MDL%1").arg(i), QString(), kMdlBytes);
        if (name.isEmpty()) {
            m_iMdlCount = i;
            break;
        }
        copyBounded(m_aszMdl[i], kMdlBytes, name);
    }

    m_iNetDownload = readInt(QStringLiteral("NetDownload"), 1);

    // The count is a signed byte; the list holds 8 entries, so anything outside
    // 0..8 is brought into that range rather than read past the list.
    const int sysOidRaw = static_cast<signed char>(readInt(QStringLiteral("SysOIDCnt"), 0) & 0xFF);
    // Only the low byte counts: 260 becomes 4 and gives four entries, 200 becomes -56 and gives
    // none.
    m_cSysOidCount = static_cast<signed char>(std::clamp(sysOidRaw, 0, kMaxSysOid));
    for (int i = 0; i < m_cSysOidCount; ++i)
        copyBounded(m_aszSysOid[i], kSysOidBytes,
                    readString(QStringLiteral("SysOID%1").arg(i), QString(), kSysOidBytes));

    m_iLanguageSetting = readInt(QStringLiteral("Language"), 0);
    m_iLanguage = MapLanguage(m_iLanguageSetting);
    m_iFwCount = readInt(QStringLiteral("FwCount"), 0);
    m_wVID = parseHex16(readString(QStringLiteral("VID"), QStringLiteral("0000"), 32));
    m_wPID = parseHex16(readString(QStringLiteral("PID"), QStringLiteral("0000"), 32));
}

void AppSettings::ReadOptionalSettings()
{
    // Taking the source out of the member frees the parsed file after this call and makes a second
    // call read the file anew. The path is compared because a source read from another file must
    // not be used.
    std::optional<ConfigSource> kept = std::exchange(m_startupFile, std::nullopt);
    const ConfigSource cfg
        = kept && m_startupPath == m_szConfigPath ? kept->withEncoding(m_iEncoding) : config();
    auto readInt = [&](const char* key, int def) {
        return ReadConfigInt(cfg, kOptional, QString::fromLatin1(key), def);
    };
    m_iPktCount = readInt("PktCount", 1);
    if (m_iPktCount <= 0)
        m_iPktCount = 1;
    // A negative interval becomes 0, no pause.
    m_iPktInterval = std::max(0, readInt("PktInterval", 0));
    m_iWaitingTime = readInt("WaitingTime", 2000);
    m_iRepeatCount = textscan::addSaturating(readInt("RepeatCnt", 0), 1);
    // Zero and negative values fall back to the default of five minutes.
    m_iSendTimeout = readInt("SendTimeout", 300000);
    if (m_iSendTimeout <= 0)
        m_iSendTimeout = 300000;
}

QByteArray AppSettings::mdlMultiString() const
{
    return multiString(m_aszMdl, m_iMdlCount);
}

QByteArray AppSettings::sysOidMultiString() const
{
    return multiString(m_aszSysOid, m_cSysOidCount);
}

std::vector<std::string> AppSettings::sysOidTexts() const
{
    std::vector<std::string> out;
    // The split also yields empty pieces for the closing zeros, so the first empty piece ends the
    // list. An empty entry in the middle does the same: "1.3", "", "1.4" gives only "1.3".
    for (const QByteArray& text : sysOidMultiString().split('\0')) {
        if (text.isEmpty())
            break;
        out.push_back(text.toStdString());
    }
    return out;
}
