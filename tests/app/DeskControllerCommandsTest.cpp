#include <gtest/gtest.h>

#include "FakeEnvironment.h"
#include "core/DeskController.h"
#include "core/YaasaDeskBridge.h"
#include "platform/NotificationCenter.h"

using namespace testsupport;
using orvane::ConnectionState;
using orvane::DeskController;

namespace {

class ControllerCommandsTest : public ::testing::Test {
protected:
    // Replaces any earlier controller. The controller reads the defaults when it is built, so
    // tests store their values before calling this.
    DeskController& make(orvane::DeskTimings timings = {}) {
        controller = std::make_unique<DeskController>(*env.defaults, *env.bridgeSettings, timings);
        return *controller;
    }
    // A controller connected to the remembered desk at 72.0 cm.
    DeskController& connected() {
        env.defaults->set("lastConnectedDeviceUUID", QStringLiteral("AA:00"));
        DeskController& c = make();
        // This uses EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in
        // functions that return void.
        EXPECT_TRUE(spinUntil([&] {
            return c.connectionState() == ConnectionState::connected &&
                   env.library.count("yaasa_fetch_stats") == 1 && c.standSecs() == 100;
        }));
        return c;
    }
    // Starts an awaitable command as the interface does, without waiting for it.
    void start(std::function<QCoro::Task<>()> command) {
        // Returns right away. The lambda captures the fixture's controller by reference, and the
        // fixture outlives every task started in a test.
        orvane::startMainTask(std::move(command));
    }

    // Declared before controller, so the controller is destroyed first. Environment's destructor
    // then closes the handles and drains the remaining work with no controller still using them.
    Environment env;
    std::unique_ptr<DeskController> controller;
};

// Connecting stores the fetched totals in the defaults as well as exposing them.
TEST_F(ControllerCommandsTest, ConnectReadsHeightAndTotals) {
    DeskController& c = connected();
    EXPECT_EQ(c.currentHeight(), 72.0);
    EXPECT_EQ(c.sitSecs(), 200);
    EXPECT_EQ(env.defaults->integer("lastStandSecs"), 100);
    EXPECT_EQ(env.defaults->integer("lastSitSecs"), 200);
}

// The same height is reported twice and both reports are posted, so equal reports are not
// collapsed. 805 mm arrives as 80.5 cm and is stored as lastHeight.
TEST_F(ControllerCommandsTest, HeightReportsAreAppliedStoredAndPosted) {
    DeskController& c = connected();
    int posts = 0;
    // The observation stays alive only while this local does, so it covers exactly this test.
    auto observation = platform::NotificationCenter::shared().observe(orvane::kDeskHeightChanged,
                                                                      [&] { ++posts; });
    env.library.emitHeight(805);
    env.library.emitHeight(805);
    ASSERT_TRUE(spinUntil([&] { return posts == 2; }));
    EXPECT_EQ(c.currentHeight(), 80.5);
    EXPECT_EQ(env.defaults->doubleValue("lastHeight"), 80.5);
}

TEST_F(ControllerCommandsTest, MoveToHeightClampsTheTarget) {
    DeskController& c = connected();
    // Each pair is a target in cm and the mm the controller must ask the library for. 200 cm is
    // limited to 1300 mm and 40 cm is raised to 600 mm, while 100 cm passes through as 1000 mm.
    const std::pair<double, double> cases[] = {{200, 1300}, {40, 600}, {100, 1000}};
    for (const auto& [target, mm] : cases) {
        await(c.moveToHeight(target));
        // numbers[1] is target_mm in the fake's record of yaasa_wait_for_height.
        EXPECT_EQ(env.library.calls("yaasa_wait_for_height").back().numbers[1], mm) << target;
        EXPECT_FALSE(c.isCommandRunning());
    }
}

TEST_F(ControllerCommandsTest, MoveToHeightSkipsSmallMovesAndActsOnlyWhenConnected) {
    DeskController& c = connected();
    PrintedLines lines;
    // 72.6 cm is 0.6 cm from the current 72.0 cm, and that is close enough to skip the move.
    await(c.moveToHeight(72.6));
    EXPECT_EQ(lines.all(), QStringList{"[DeskController] moveToHeight: already at 72.0 cm, "
                                       "target 72.6 cm — skipping"});
    // While only connecting, a move prints nothing and never reaches the library. The count of one
    // is the skip message above.
    c.setConnectionState(ConnectionState::connecting);
    await(c.moveToHeight(100));
    EXPECT_EQ(lines.all().size(), 1);
    EXPECT_EQ(env.library.count("yaasa_wait_for_height"), 0u);
}

TEST_F(ControllerCommandsTest, CommandsAreRefusedWhileOneRuns) {
    DeskController& c = connected();
    // Every wait now blocks until its handle is cancelled, so the preset command stays running.
    env.library.script([](auto& s) { s.waitsBlockUntilCancelled = true; });
    start([&] { return c.goToPreset(1); });
    // Waiting for the library call guarantees that the first command is inside the controller
    // before the others are tried.
    ASSERT_TRUE(env.library.waitForCall("yaasa_wait_for_preset", 1, 5s));
    PrintedLines lines;
    await(c.goToPreset(2));
    await(c.moveUp(0));
    await(c.moveDown(0));
    await(c.moveToHeight(100));
    EXPECT_EQ(lines.all(),
              (QStringList{"[DeskController] goToPreset(2): command already running, ignoring",
                           "[DeskController] moveUp: command already running, ignoring",
                           "[DeskController] moveDown: command already running, ignoring",
                           "[DeskController] moveToHeight: command already running, ignoring"}));
    // Cancelling every handle ends the blocked wait with a failure, and the running flag must then
    // clear.
    env.library.cancelCommands();
    EXPECT_TRUE(spinUntil([&] { return !c.isCommandRunning(); }));
    // Only one preset wait was recorded, which shows that preset 2 never reached the library.
    EXPECT_EQ(env.library.count("yaasa_wait_for_preset"), 1u);
}

TEST_F(ControllerCommandsTest, PresetWithoutDeskFailsAndLearnsNothing) {
    DeskController& c = make();
    PrintedLines lines;
    await(c.goToPreset(1));
    // Gives any delayed follow-up, such as learning a preset height, time to happen before the
    // checks.
    spinFor(400ms);
    EXPECT_EQ(lines.all(),
              QStringList{"[DeskController] goToPreset(1) failed: Not connected to any desk"});
    EXPECT_TRUE(c.presetHeights().isEmpty());
    EXPECT_FALSE(c.isCommandRunning());
}

TEST_F(ControllerCommandsTest, PresetStoppedByQuiescenceLearnsItsHeight) {
    DeskController& c = connected();
    env.library.script([](auto& s) { s.waitsBlockUntilCancelled = true; });
    PrintedLines lines;
    start([&] { return c.goToPreset(1); });
    ASSERT_TRUE(env.library.waitForCall("yaasa_wait_for_preset", 1, 5s));
    // Reports 74.0, 76.0 and 78.1 cm, 100 ms apart, while the preset command is blocked.
    for (double mm : {740.0, 760.0, 781.0}) {
        env.library.emitHeight(mm);
        spinFor(100ms);
    }
    const auto lastReport = fakehelmor::Clock::now();
    ASSERT_TRUE(spinUntil([&] { return !c.isCommandRunning(); }, 10s));
    // The cancel comes at least 1.4 s after the last report, so the controller waits that long
    // without reports before it treats the desk as stopped.
    EXPECT_GE(env.library.calls("yaasa_cancel_command").at(0).at - lastReport, 1400ms);
    EXPECT_EQ(
        lines.starting("[DeskController]"),
        (QStringList{"[DeskController] quiescence detected — cancelling Go command",
                     "[DeskController] goToPreset(1) failed: Command failed: command cancelled",
                     "[DeskController] captured preset 1 = 78.1 cm"}));
    // The last reported 781 mm is learned as preset 1 = 78.1 cm and stored under the text key "1".
    EXPECT_EQ(c.presetHeights().value(1), 78.1);
    EXPECT_EQ(env.defaults->dictionary("presetHeights"), (QVariantMap{{"1", 78.1}}));
}

TEST_F(ControllerCommandsTest, PresetWithoutMovementIsCancelledAndLearnsNothing) {
    DeskController& c = connected();
    env.library.script([](auto& s) { s.waitsBlockUntilCancelled = true; });
    PrintedLines lines;
    const auto started = fakehelmor::Clock::now();
    start([&] { return c.goToPreset(2); });
    ASSERT_TRUE(spinUntil([&] { return !c.isCommandRunning(); }, 10s));
    // With no report at all, the command is cancelled about 3 s after it started; 2900 ms leaves
    // room for timer slack. Nothing is learned.
    EXPECT_GE(env.library.calls("yaasa_cancel_command").at(0).at - started, 2900ms);
    EXPECT_EQ(
        lines.starting("[DeskController]"),
        (QStringList{"[DeskController] no movement after 3.0s — cancelling Go command",
                     "[DeskController] goToPreset(2) failed: Command failed: command cancelled"}));
    EXPECT_TRUE(c.presetHeights().isEmpty());
}

TEST_F(ControllerCommandsTest, PulseCommandsReportFailures) {
    DeskController& c = connected();
    await(c.moveUp(0));
    // moveUp(0) sends a 200 ms duration (numbers[1] is duration_ms), so a zero argument still
    // gives that pulse.
    EXPECT_EQ(env.library.calls("yaasa_move_up").at(0).numbers[1], 200);
    env.library.script([](auto& s) { s.moveError = "link lost"; });
    PrintedLines lines;
    // The scripted move error comes back prefixed with "Command failed:", and the running flag is
    // cleared even on failure.
    await(c.moveDown(2.5));
    EXPECT_EQ(lines.all(),
              QStringList{"[DeskController] moveDown failed: Command failed: link lost"});
    EXPECT_FALSE(c.isCommandRunning());
}

TEST_F(ControllerCommandsTest, ScanResults) {
    DeskController& c = make();
    {
        PrintedLines lines;
        // An empty scan leaves a desk that was never connected in neverConnected, and the scanning
        // flag ends false.
        await(c.scanAndConnect());
        EXPECT_EQ(lines.starting("[DeskController]"),
                  (QStringList{"[DeskController] scanAndConnect: starting",
                               "[DeskController] scanAndConnect: found 0 device(s): []",
                               "[DeskController] scanAndConnect: no Yaasa desks found"}));
        EXPECT_EQ(c.connectionState(), ConnectionState::neverConnected);
        EXPECT_FALSE(c.isScanning());
    }
    c.setLastConnectedDeviceUUID(QStringLiteral("AA:00"));
    env.library.script([](auto& s) {
        // The scan reports a desk and then fails, so callbacks run before the error is returned.
        s.scanReports = {{"AA:00", -40, "Desk A"}};
        s.scanError = "adapter is off";
    });
    PrintedLines lines;
    await(c.scanAndConnect());
    EXPECT_TRUE(lines.contains(
        "[DeskController] scanAndConnect: scan error – Scan failed: adapter is off"));
    // With a remembered desk the state is disconnected rather than neverConnected. The desk
    // reported by the failed scan is not kept as available.
    EXPECT_EQ(c.connectionState(), ConnectionState::disconnected);
    EXPECT_TRUE(c.availableDevices().isEmpty());
}

TEST_F(ControllerCommandsTest, FailedConnectsAreRetriedAfterTheDelayUntilDisconnect) {
    env.library.script([](auto& s) { s.connectError = "desk not found"; });
    PrintedLines lines;
    env.defaults->set("lastConnectedDeviceUUID", QStringLiteral("AA:00"));
    constexpr std::chrono::milliseconds delay = 2s;
    // Every connect fails, so with a 2 s delay each failure schedules another attempt.
    DeskController& c = make({.reconnectDelay = delay});
    const QString retrying = "[DeskController] scheduleReconnect: retrying in 2 s";
    const QString attempting = "[DeskController] scheduleReconnect: attempting connect to AA:00";
    ASSERT_TRUE(spinUntil([&] { return lines.count(retrying) == 1; }));
    const auto firstRetry = fakehelmor::Clock::now();
    ASSERT_TRUE(spinUntil([&] { return lines.count(attempting) == 1; }, 10s));
    // The attempt may come up to 20 ms early against the timestamp taken after the retry line.
    EXPECT_GE(fakehelmor::Clock::now() - firstRetry, delay - 20ms);
    ASSERT_TRUE(spinUntil([&] { return lines.count(retrying) == 2; }));
    EXPECT_EQ(c.connectionState(), ConnectionState::disconnected);

    // Disconnecting drops the pending retry. Only one scheduled attempt ran, and the total of two
    // connects is the launch attempt plus that one.
    c.disconnect();
    spinFor(delay + 500ms);
    EXPECT_EQ(lines.count(attempting), 1);
    EXPECT_EQ(env.library.count("yaasa_connect"), 2u);
}

TEST_F(ControllerCommandsTest, SleepAndWake) {
    DeskController& c = connected();
    // disconnectSync is checked with no spin in between, so the handle is already closed when it
    // returns.
    c.disconnectSync();
    EXPECT_EQ(c.connectionState(), ConnectionState::disconnected);
    EXPECT_FALSE(env.library.isOpen(env.library.lastOpened()));
    PrintedLines lines;
    // Reconnecting after wake uses the remembered desk even though the state is disconnected.
    await(c.reconnectAfterWake());
    EXPECT_EQ(lines.starting("[DeskController]"),
              QStringList{"[DeskController] reconnectAfterWake: forcing reconnect to AA:00"});
    EXPECT_TRUE(spinUntil([&] { return c.connectionState() == ConnectionState::connected; }));
}

}  // namespace
