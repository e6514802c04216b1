// The string table: ten blocks with the same ids, the English texts exactly as
// the program shows them, and translations that fit the program's buffers.
#include <climits>
#include <gtest/gtest.h>
#include <ostream>
#include <resources/Texts.h>
#include <set>
#include <string>
#include <vector>

// Readable failure messages instead of a dump of UTF-16 units.
void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

struct IdText
{
    int id;
    const char* text;
};

const std::vector<int> kExpectedIds
    = { 1,   102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 117, 118, 119,
        120, 121, 122, 123, 124, 125, 126, 127, 128, 142, 143, 144, 145, 200, 201, 202, 203, 204,
        205, 206, 207, 501, 900, 901, 902, 903, 904, 905, 906, 907, 908, 909, 910, 911, 912 };

// The English block is the system's own wording; other programs and manuals quote it.
const IdText kEnglish[] = {
    { 1, "English" },
    { 102, "Model:" },
    { 103, "Serial No." },
    { 104, "Printer Name" },
    { 105, "Status" },
    { 106, "IP Address" },
    { 107, "Printer F/W" },
    { 108, "Please select the language" },
    { 109, "Network (Port9100)" },
    { 110, "USB" },
    { 111,
      "When updating Firmware via Network interface, do not print jobs or open the printer driver properties "
      "until the update is completed." },
    { 112,
      "When updating Firmware via USB interface, do not print jobs or open the printer driver properties "
      "until the update is completed." },
    { 113, "Community:" },
    { 114, "&Refresh" },
    { 115, "&Add ..." },
    { 117, "File Name" },
    { 118, "File Size" },
    { 119, "Release Date" },
    { 120, "Not complete" },
    { 121, "Updating" },
    { 122, "Not Ready" },
    { 123, "Completed" },
    { 124, "Add" },
    { 125, "IPv4 Address" },
    { 126, "IPv6 Address" },
    { 127, "&OK" },
    { 128, "&Cancel" },
    { 142, "Language" },
    { 143, "Select a port for updating" },
    { 144, "IP Address Confirmation" },
    { 145, "Confirm Community Name" },
    { 200, "Please select printers to update." },
    { 201, "Update data will be sent to the printer when you click Next." },
    { 202, "Update data has been sent." },
    { 203,
      "Do not switch off the power until the Ready indicator lights, or [Ready to Print] is displayed." },
    { 204, "Module Name:" },
    { 205, "Sending" },
    { 206, "Sending Update data" },
    { 207, "Printer:" },
    { 501, "Quillar Printer Firmware Update Tool" },
    { 900, "Error" },
    { 901, "Unable to open the file: " },
    { 902, "Unable to download data to the printer:" },
    { 903, "Unable to identify the machine with specified IP address." },
    { 904, "The machine with specified IP address is already in the list." },
    { 905, "IP Address is invalid." },
    { 906,
      "The characters used in the Community Name are invalid.\nOnly letters, numbers, \"-\" (hyphen) and "
      "\"_\" (underscore) can be used." },
    { 907, "Cancel Updating" },
    { 908, "Printer Update interrupted." },
    { 909, "Please connect your computer to only one printer that you want to update." },
    { 910, "Unable to update firmware while printer is not ready." },
    { 911, "Specify a scope ID when you specify a Link Local Address." },
    { 912, "Check that the printers are ready." },
};

const char* const kLanguageNames[kLanguageCount] = {
    "English",    "Français", "Italiano", "Deutsch", "Español",
    "Nederlands", "Dansk",    "Norsk",    "Svenska", "简体中文",
};

std::vector<int> textIds()
{
    int count = -1;
    const int* ids = TextIds(&count);
    return { ids, ids + count };
}

QString text(int language, int id)
{
    return LoadTextFor(language, id);
}

// The character after the single '&' of an access key, or a null QChar.
QChar accessKey(const QString& s)
{
    const auto at = s.indexOf(u'&');
    return at >= 0 && at + 1 < s.size() ? s.at(at + 1).toLower() : QChar();
}

TEST(Texts, EveryBlockHoldsExactlyTheSameIds)
{
    EXPECT_EQ(textIds(), kExpectedIds);
    EXPECT_NE(TextIds(nullptr), nullptr);

    const std::set<int> known(kExpectedIds.begin(), kExpectedIds.end());
    for (int language = 0; language < kLanguageCount; ++language) {
        for (int id = 0; id <= 1000; ++id) {
            EXPECT_EQ(text(language, id).isEmpty(), !known.contains(id))
                << "language " << language << " id " << id;
        }
    }
}

TEST(Texts, OutsideTheTableIsEmpty)
{
    // Whole text numbers are not ids: the language is always a separate argument.
    for (int language : { -1, kLanguageCount, INT_MIN, INT_MAX })
        EXPECT_TRUE(text(language, 1).isEmpty()) << "language " << language;
    for (int id : { -1, 1001, 9912, INT_MIN, INT_MAX })
        EXPECT_TRUE(text(0, id).isEmpty()) << "id " << id;
}

TEST(Texts, EachBlockNamesItsLanguage)
{
    for (int language = 0; language < kLanguageCount; ++language)
        EXPECT_EQ(text(language, 1), QString::fromUtf8(kLanguageNames[language])) << language;
}

TEST(Texts, EnglishBlockIsExact)
{
    ASSERT_EQ(std::size(kEnglish), kExpectedIds.size());
    for (const auto& e : kEnglish)
        EXPECT_EQ(text(0, e.id), QString::fromUtf8(e.text)) << "id " << e.id;
}

TEST(Texts, TranslationsKeepTheirMarks)
{
    for (int language = 0; language < kLanguageCount; ++language) {
        SCOPED_TRACE(kLanguageNames[language]);
        EXPECT_TRUE(text(language, 501).contains(u"Quillar"));

        // A path follows 901 on the next line; every block ends it the same way.
        const QString fileError = text(language, 901);
        EXPECT_TRUE(fileError.endsWith(u": ") || fileError.endsWith(u"： ")) << fileError.toStdString();

        // The community rule quotes the two allowed signs literally, over two lines.
        const QString community = text(language, 906);
        EXPECT_EQ(community.count(u'\n'), 1);
        EXPECT_TRUE(community.contains(u"\"-\"")) << community.toStdString();
        EXPECT_TRUE(community.contains(u"\"_\"")) << community.toStdString();

        // The printer panel's wording stays recognisable as a bracketed message.
        const QString panel = text(language, 203);
        const auto open = panel.indexOf(u'[');
        EXPECT_GE(open, 0);
        EXPECT_GT(panel.indexOf(u']', open), open + 1);
    }
}

TEST(Texts, AccessKeysOnlyOnButtonsAndDistinctPerDialog)
{
    const std::set<int> buttons = { 114, 115, 127, 128 };
    for (int language = 0; language < kLanguageCount; ++language) {
        SCOPED_TRACE(kLanguageNames[language]);
        for (int id : kExpectedIds) {
            const QString s = text(language, id);
            // One marker on a button; anywhere else an '&' would vanish or steal a key.
            EXPECT_EQ(s.count(u'&'), buttons.contains(id) ? 1 : 0) << "id " << id;
            if (buttons.contains(id)) {
                EXPECT_TRUE(accessKey(s).isLetter()) << "id " << id;
            }
        }
        // Refresh and Add share the network list page; OK and Cancel the add dialog.
        EXPECT_NE(accessKey(text(language, 114)), accessKey(text(language, 115)));
        EXPECT_NE(accessKey(text(language, 127)), accessKey(text(language, 128)));
    }
}

TEST(Texts, EveryTextFitsItsBuffer)
{
    // Texts are loaded into 256-character buffers, error box titles into 32.
    const std::set<int> titles = { 144, 145, 900, 907 };
    for (int language = 0; language < kLanguageCount; ++language) {
        for (int id : kExpectedIds) {
            const QString s = text(language, id);
            const int limit = titles.contains(id) ? 31 : 255;
            EXPECT_LE(s.size(), limit) << kLanguageNames[language] << " id " << id << ": " << s.toStdString();
        }
    }
}

TEST(Texts, NoStrayWhitespace)
{
    for (int language = 0; language < kLanguageCount; ++language) {
        for (int id : kExpectedIds) {
            const QString s = text(language, id);
            SCOPED_TRACE(std::string(kLanguageNames[language]) + " id " + std::to_string(id));
            EXPECT_FALSE(s.contains(u'\t'));
            EXPECT_FALSE(s.contains(u'\r'));
            if (id != 906) {
                EXPECT_FALSE(s.contains(u'\n'));
            }
            EXPECT_FALSE(s.front().isSpace());
            if (id != 901) {
                EXPECT_FALSE(s.back().isSpace());
            }
            EXPECT_FALSE(s.contains(u"  "));
        }
    }
}

} // namespace
