#include <fleet/History.h>
#include <fleet/JsonText.h>
#include <gtest/gtest.h>

using fleet::jsonQuote;

namespace {

TEST(JsonText, EscapesHostileTexts)
{
    const struct
    {
        std::string in;
        std::string out;
    } cases[] = {
        { "", R"("")" },
        { "Printer \"A\"", R"("Printer \"A\"")" },
        { "C:\\path\\", R"("C:\\path\\")" },
        { "%1 %s {0}", R"("%1 %s {0}")" },
        { "a\nb\rc\td\b\f", R"("a\nb\rc\td\b\f")" },
        { std::string("nul\0x", 5), R"("nul\u0000x")" },
        { "\x01\x1f\x7f", R"("\u0001\u001f\u007f")" },
        { "Drucker Büro 打印机 😀", "\"Drucker Büro 打印机 😀\"" },
        { "/", R"("/")" },
        // Not UTF-8: a lone continuation byte, a cut sequence, an overlong
        // '/', a surrogate, beyond U+10FFFF, a byte never used.
        { "a\x80z", "\"a\xEF\xBF\xBDz\"" },
        { "\xE6\x89", "\"\xEF\xBF\xBD\xEF\xBF\xBD\"" },
        { "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\"" },
        { "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"" },
        { "\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"" },
        { "\xFF", "\"\xEF\xBF\xBD\"" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(jsonQuote(c.in), c.out) << c.in;
}

TEST(JsonText, AnAttemptIsOneLineWithEveryField)
{
    fleet::Attempt a;
    a.id = 7;
    a.printer = { "fd77::2", "Lab \"one\"\n", "" };
    a.printerKey = "fd77::2";
    a.packageId = "ab12";
    a.versionBefore = "1.0";
    a.startedAt = "2026-12-15T13:00:00Z";
    a.outcome = fleet::Outcome::Interrupted;
    a.step = fleet::Step::Restarting;
    EXPECT_EQ(fleet::attemptJson(a),
              R"({"id":7,"address":"fd77::2","name":"Lab \"one\"\n","physicalAddress":"","package":"ab12",)"
              R"("versionBefore":"1.0","versionAfter":"","start":"2026-12-15T13:00:00Z","end":null,)"
              R"("outcome":"interrupted","step":"restarting"})");
}

} // namespace
