/*
 * Pins the JSON text of one attempt byte for byte: key order, escaped quotes and newline,
 * lower-case outcome and step names, and an end left unset written as null while an unset
 * versionAfter stays an empty string.
 */
#include <fleet/History.h>
#include <gtest/gtest.h>

namespace {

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
