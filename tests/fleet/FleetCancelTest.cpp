#include <binding/AppContext.h>
#include <chrono>
#include <fleet/CancelFlag.h>
#include <fleet/FleetRun.h>
#include <gtest/gtest.h>
#include <thread>
#include <transfer/FirmwarePackage.h>
#include <transfer/PackageCopy.h>

namespace {

using namespace fleet;
using namespace std::chrono_literals;

// Printers left restarting, next looked at a minute from now: a cancel must
// end the run at once, not at their next look. No library is bound, so
// nothing is sent anywhere.
TEST(FleetRunCancel, EndsTheWaitForRestartingPrintersAtOnce)
{
    AppSettings settings;
    const BoundFunctions bound {};
    const AppContext context { settings, bound };
    const FirmwarePackage package;
    const PackageCopy copy = PackageCopy::make(settings.config(), settings.m_szModuleDir, 0);
    FleetOptions options;
    options.pollInterval = 60s;
    options.restartTimeout = 600s;
    FleetEvents events;
    CancelFlag cancel;
    FleetRun run(context, package, copy, "package", options, nullptr, events, cancel);
    std::vector<FleetPrinter> printers(3);
    for (FleetPrinter& p : printers) {
        p.address = "127.0.0.1";
        p.verdict = Verdict::Follow;
    }

    const std::jthread raiser([&cancel] {
        std::this_thread::sleep_for(200ms);
        cancel.raise();
    });
    const auto start = std::chrono::steady_clock::now();
    const FleetSummary summary = run.run(printers);
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_LT(took, 2s) << "the run ended "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms after it started";
    EXPECT_TRUE(summary.cancelled);
    for (const FleetPrinter& p : printers) {
        EXPECT_EQ(p.outcome, Outcome::Interrupted);
        EXPECT_EQ(p.detail, "cancelled during its restart");
    }
}

} // namespace
