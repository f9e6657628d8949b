#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <cmath>
#include <limits>

#include "FakeEnvironment.h"
#include "core/YaasaDeskBridge.h"

using namespace testsupport;
using orvane::YaasaDeskBridge;
using orvane::YaasaDevice;
using orvane::YaasaError;

namespace {

class BindingTest : public ::testing::Test {
protected:
    // env is declared before bridge, so the bridge is built on settings that already exist; only
    // KeepaliveTest passes timings other than the defaults.
    explicit BindingTest(orvane::DeskTimings timings = {}) : bridge{*env.bridgeSettings, timings} {
        bridge.onConnectionChanged = [this](bool connected) { reports.push_back(connected); };
        bridge.onHeightChanged = [this](double cm) { heights.push_back(cm); };
    }
    // The synchronous disconnect closes any open handle on the test thread before the members, the
    // environment among them, are destroyed.
    ~BindingTest() override { bridge.disconnectSync(); }

    // Waits for the first connection report and requires it to be true, then clears the reports so
    // a test sees only what follows the connect.
    void connectDesk() {
        bridge.connect(QStringLiteral("C0:FF:EE:00:00:01"));
        ASSERT_TRUE(spinUntil([&] { return !reports.empty(); }));
        ASSERT_EQ(reports.back(), true);
        reports.clear();
    }

    // The description of the error an awaited operation ends with, or "" on success.
    template <class Op>
    QString failureOf(Op op) {
        try {
            await(op());
        } catch (const YaasaError& error) {
            return error.description();
        }
        return QString();
    }

    Environment env;
    YaasaDeskBridge bridge;
    std::vector<bool> reports;
    std::vector<double> heights;
};

TEST_F(BindingTest, CommandsWithoutDeskFailWithoutCallingTheLibrary) {
    const std::vector<std::function<QCoro::Task<>()>> commands = {
        [&]() -> QCoro::Task<> { co_await bridge.getCurrentHeight(); },
        [&]() -> QCoro::Task<> { co_await bridge.moveToHeight(100); },
        [&]() -> QCoro::Task<> { co_await bridge.moveToPreset(1); },
        [&]() -> QCoro::Task<> { co_await bridge.moveUp(1); },
        [&]() -> QCoro::Task<> { co_await bridge.moveDown(1); },
        [&]() -> QCoro::Task<> { co_await bridge.fetchStats(); },
    };
    // Each command is refused before reaching the library, so the call log stays empty, with not
    // even a connect in it.
    for (const auto& command : commands)
        EXPECT_EQ(failureOf(command), QStringLiteral("Not connected to any desk"));
    EXPECT_TRUE(env.library.calls().empty());
}

TEST_F(BindingTest, MoveToHeightWaitsForMillimetresWithFixedToleranceAndTimeout) {
    connectDesk();
    // Asking for 100 cm produces a single yaasa_wait_for_height whose target is 1000, so the
    // bridge converts centimetres to millimetres by multiplying by ten.
    EXPECT_EQ(failureOf([&] { return bridge.moveToHeight(100); }), QString());
    const auto waits = env.library.calls("yaasa_wait_for_height");
    ASSERT_EQ(waits.size(), 1u);
    // handle, target mm, tolerance mm, timeout, progress callback, user pointer
    EXPECT_EQ(waits[0].numbers,
              (std::vector<double>{double(env.library.lastOpened()), 1000.0, 5.0, 60000, 0, 0}));
}

TEST_F(BindingTest, MovePulseLengths) {
    connectDesk();
    struct Case {
        bool up;
        double cm;
        double pulseMs;
    };
    // The pulse is 200 ms per centimetre, never shorter than 200 ms, with any fraction of a
    // millisecond dropped: 1.01 cm gives 202, 2.5 gives 500 and 10 gives 2000, while 1.004 cm
    // (200.8 ms) is sent as 200 and 0 or -3 fall to the 200 ms floor.
    const Case cases[] = {{true, 0, 200},   {true, 1.004, 200}, {true, 1.01, 202},
                          {true, 2.5, 500}, {false, -3, 200},   {false, 10, 2000}};
    for (const Case& c : cases) {
        env.library.reset();
        connectDesk();
        const QString failure =
            failureOf([&] { return c.up ? bridge.moveUp(c.cm) : bridge.moveDown(c.cm); });
        EXPECT_EQ(failure, QString()) << c.cm;
        const auto pulses = env.library.calls(c.up ? "yaasa_move_up" : "yaasa_move_down");
        ASSERT_EQ(pulses.size(), 1u) << c.cm;
        EXPECT_EQ(pulses[0].numbers[1], c.pulseMs) << c.cm;
    }
}

TEST_F(BindingTest, PulseThatCannotBeSentFailsWithoutCallingTheLibrary) {
    connectDesk();
    // Steps whose pulse length cannot be worked out as a number the call accepts are refused
    // before any library call, with the same fallback text a failed move gives.
    const double steps[] = {std::numeric_limits<double>::infinity(), std::nan(""), 1e300, -1e300};
    for (double cm : steps) {
        EXPECT_EQ(failureOf([&] { return bridge.moveUp(cm); }),
                  QStringLiteral("Command failed: move up failed"));
        EXPECT_EQ(failureOf([&] { return bridge.moveDown(cm); }),
                  QStringLiteral("Command failed: move down failed"));
    }
    EXPECT_EQ(env.library.count("yaasa_move_up") + env.library.count("yaasa_move_down"), 0u);
}

TEST_F(BindingTest, PresetOutsideThirtyTwoBitsFailsWithoutCallingTheLibrary) {
    connectDesk();
    // 4294967296 does not fit in thirty-two bits, so it is refused locally, and the error names
    // the preset as it was given.
    EXPECT_EQ(failureOf([&] { return bridge.moveToPreset(4294967296LL); }),
              QStringLiteral("Command failed: preset 4294967296 failed"));
    EXPECT_EQ(env.library.count("yaasa_wait_for_preset"), 0u);

    // A wait error with text replaces the fallback, and the failing call is still recorded once
    // with preset 3.
    env.library.script([](auto& s) { s.waitError = "desk reported an error"; });
    EXPECT_EQ(failureOf([&] { return bridge.moveToPreset(3); }),
              QStringLiteral("Command failed: desk reported an error"));
    const auto waits = env.library.calls("yaasa_wait_for_preset");
    ASSERT_EQ(waits.size(), 1u);
    // handle, preset, timeout, settle (the library's default), no callback, no user pointer
    EXPECT_EQ(waits[0].numbers,
              (std::vector<double>{double(env.library.lastOpened()), 3, 60000, 0, 0, 0}));
}

TEST_F(BindingTest, FailuresWithoutLibraryTextUseTheFallbackTexts) {
    connectDesk();
    // An empty error text means the library gives no message, so each command falls back to its
    // own text after the common "Command failed: " prefix.
    env.library.script([](auto& s) {
        s.heightError = "";
        s.waitError = "";
        s.moveError = "";
        s.statsError = "";
    });
    const std::pair<std::function<QCoro::Task<>()>, QString> cases[] = {
        {[&]() -> QCoro::Task<> { co_await bridge.getCurrentHeight(); }, "height read failed"},
        {[&]() -> QCoro::Task<> { co_await bridge.moveToHeight(80); }, "move failed"},
        {[&]() -> QCoro::Task<> { co_await bridge.moveToPreset(2); }, "preset 2 failed"},
        {[&]() -> QCoro::Task<> { co_await bridge.moveUp(0); }, "move up failed"},
        {[&]() -> QCoro::Task<> { co_await bridge.moveDown(0); }, "move down failed"},
        {[&]() -> QCoro::Task<> { co_await bridge.fetchStats(); }, "stats failed"},
    };
    for (const auto& [command, fallback] : cases)
        EXPECT_EQ(failureOf(command), QStringLiteral("Command failed: ") + fallback);
}

TEST_F(BindingTest, ReadsHeightAndTotals) {
    env.library.script([](auto& s) {
        s.heightMm = 1015;
        s.standSecs = 7;
        s.sitSecs = 9;
    });
    connectDesk();
    // 1015 mm reads as 101.5 cm.
    EXPECT_EQ(await(bridge.getCurrentHeight()), 101.5);
    const orvane::SitStandTotals totals = await(bridge.fetchStats());
    EXPECT_EQ(totals.standSecs, 7);
    EXPECT_EQ(totals.sitSecs, 9);
    EXPECT_EQ(env.library.calls("yaasa_fetch_stats")[0].numbers[1], 10000);
    EXPECT_EQ(env.library.calls("yaasa_current_height_mm")[0].numbers[1], 5000);
}

TEST_F(BindingTest, ScanListsEachAddressOnceWithItsFirstNameInOrderOfDiscovery) {
    PrintedLines lines;
    env.library.script([](auto& s) {
        // AA:00 is reported twice: the list keeps its first name and position, and the renamed
        // repeat is only logged. CC:00 has an empty name, so it is logged but left out of the
        // result, which holds two devices.
        s.scanReports = {{"AA:00", -40, "Desk A"},
                         {"BB:00", -50, "Desk B"},
                         {"AA:00", -41, "Renamed"},
                         {"CC:00", -70, ""}};
    });
    const QList<YaasaDevice> devices = await(bridge.scanForDevices(10));
    EXPECT_EQ(devices,
              (QList<YaasaDevice>{YaasaDevice("Desk A", "AA:00"), YaasaDevice("Desk B", "BB:00")}));
    // The 10 s scan reaches the library as 10000 ms.
    EXPECT_EQ(env.library.calls("yaasa_scan")[0].numbers[0], 10000);
    EXPECT_TRUE(
        lines.contains("[YaasaDeskBridge] scanForDevices: starting 10s scan via Bluetooth"));
    EXPECT_TRUE(lines.contains("[YaasaDeskBridge] scan: found '' addr=CC:00 rssi=-70"));
    EXPECT_TRUE(lines.contains("[YaasaDeskBridge] scan: found 'Renamed' addr=AA:00 rssi=-41"));
    EXPECT_TRUE(lines.contains("[YaasaDeskBridge] scan: finished ret=0 devices=2"));
}

TEST_F(BindingTest, FailedScanDropsTheDesksFound) {
    // A library error text is passed through, and an empty one becomes "scan failed"; the log
    // still counts the one desk seen before the failure, but the caller gets only the error.
    const std::pair<std::string, QString> cases[] = {{"adapter is off", "adapter is off"},
                                                     {"", "scan failed"}};
    for (const auto& [libraryText, text] : cases) {
        PrintedLines lines;
        env.library.script([&](auto& s) {
            s.scanReports = {{"AA:00", -40, "Desk A"}};
            s.scanError = libraryText;
        });
        EXPECT_EQ(failureOf([&]() -> QCoro::Task<> { co_await bridge.scanForDevices(10); }),
                  QStringLiteral("Scan failed: ") + text);
        EXPECT_TRUE(lines.contains("[YaasaDeskBridge] scan: finished ret=-1 devices=1"));
        EXPECT_TRUE(lines.contains("[YaasaDeskBridge] scan: error – " + text));
    }
}

TEST_F(BindingTest, ScanAndConnectUseTheActiveBridge) {
    // With the network backend, a URL and a key, both scan and connect use the bridge calls and
    // pass the trimmed URL.
    env.bridgeSettings->setBackend(orvane::DeskBackend::networkBridge);
    env.bridgeSettings->setBridgeURL(QStringLiteral(" http://127.0.0.1:8088 "));
    env.bridgeSettings->setApiKey(QStringLiteral("secret"));
    PrintedLines lines;
    await(bridge.scanForDevices(3));
    EXPECT_EQ(env.library.calls("yaasa_scan_bridge").at(0).text, "http://127.0.0.1:8088");
    EXPECT_TRUE(lines.contains(
        "[YaasaDeskBridge] scanForDevices: starting 3s scan via http://127.0.0.1:8088"));
    connectDesk();
    EXPECT_EQ(env.library.calls("yaasa_connect_bridge").at(0).text,
              "C0:FF:EE:00:00:01 via http://127.0.0.1:8088");
    EXPECT_TRUE(
        lines.contains("[YaasaDeskBridge] connect: calling yaasa_connect_bridge (15 s timeout)…"));
}

TEST_F(BindingTest, FailedConnectReportsFalseOnceAndKeepsNoHandle) {
    PrintedLines lines;
    // A connect error with no text: the log shows handle 0 and the fallback "connection failed".
    env.library.script([](auto& s) { s.connectError = ""; });
    bridge.connect(QStringLiteral("AA:00"));
    ASSERT_TRUE(spinUntil([&] { return !reports.empty(); }));
    // The extra wait gives a second, duplicate report time to arrive, so the single false is
    // checked over that time.
    spinFor(100ms);
    EXPECT_EQ(reports, std::vector<bool>{false});
    EXPECT_EQ(failureOf([&] { return bridge.moveUp(0); }),
              QStringLiteral("Not connected to any desk"));
    // The connect time-out reaches the library as 15000 ms, matching the 15 s in the log line.
    EXPECT_EQ(env.library.calls("yaasa_connect").at(0).numbers[0], 15000);
    EXPECT_EQ(lines.starting("[YaasaDeskBridge] connect:"),
              (QStringList{"[YaasaDeskBridge] connect: initiating to AA:00 via Bluetooth",
                           "[YaasaDeskBridge] connect: calling yaasa_connect (15 s timeout)…",
                           "[YaasaDeskBridge] connect: yaasa_connect returned handle=0",
                           "[YaasaDeskBridge] connect: failed – connection failed"}));
}

TEST_F(BindingTest, ReconnectWaitsForTheDisconnectItsOwnTeardownStarted) {
    connectDesk();
    const unsigned long first = env.library.lastOpened();
    // A slow disconnect makes the coming connect wait for the teardown of the first handle, which
    // the log order and the closed first handle confirm.
    env.library.script([](auto& s) { s.disconnectDelay = 200ms; });
    PrintedLines lines;
    bridge.connect(QStringLiteral("AA:00"));
    ASSERT_TRUE(spinUntil([&] { return !reports.empty(); }));
    const QStringList connectLines = lines.starting("[YaasaDeskBridge] connect: ");
    ASSERT_GE(connectLines.size(), 4);
    EXPECT_EQ(connectLines[1], "[YaasaDeskBridge] connect: waiting for previous disconnect…");
    EXPECT_EQ(connectLines[2], "[YaasaDeskBridge] connect: previous disconnect done");
    EXPECT_EQ(connectLines[3], "[YaasaDeskBridge] connect: calling yaasa_connect (15 s timeout)…");
    EXPECT_FALSE(env.library.isOpen(first));
    EXPECT_LT(lines.indexOf("[YaasaDeskBridge] disconnect: yaasa_disconnect done"),
              lines.indexOf("[YaasaDeskBridge] connect: previous disconnect done"));

    // disconnect() first: its disconnect is forgotten, the next connect does not wait.
    bridge.disconnect();
    reports.clear();
    // A new PrintedLines starts empty, so only the lines of the next connect are searched.
    PrintedLines after;
    bridge.connect(QStringLiteral("AA:00"));
    ASSERT_TRUE(spinUntil([&] { return !reports.empty(); }));
    EXPECT_FALSE(after.contains("[YaasaDeskBridge] connect: waiting for previous disconnect…"));
}

TEST_F(BindingTest, HeightsArriveInCentimetresUntilTheListenerEnds) {
    connectDesk();
    // 725 mm arrives as 72.5 cm; sending the same value twice gives two callbacks, so heights are
    // not deduplicated.
    env.library.emitHeight(725);
    env.library.emitHeight(725);
    ASSERT_TRUE(spinUntil([&] { return heights.size() == 2; }));
    EXPECT_EQ(heights, (std::vector<double>{72.5, 72.5}));

    bridge.disconnect();
    // The listener is cancelled before disconnect() returns, since the count is read without
    // running the event loop; later heights reach no callback, and the only report is false.
    EXPECT_EQ(env.library.count("yaasa_cancel_listener"), 1u);
    env.library.emitHeight(800);
    spinFor(100ms);
    EXPECT_EQ(heights.size(), 2u);
    EXPECT_EQ(reports, std::vector<bool>{false});
}

TEST_F(BindingTest, AReportUnderWayWhenTheListenerEndsStillFindsItsContext) {
    connectDesk();
    bridge.disconnect();
    // Within the quarter second the context outlives its cancel (AddressSanitizer
    // sees a context released early).
    spinFor(100ms);
    // emitLateHeight delivers to the listener cancelled last, so this checks that a report
    // arriving after the cancel is still converted and forwarded.
    env.library.emitLateHeight(700);
    ASSERT_TRUE(spinUntil([&] { return !heights.empty(); }));
    EXPECT_EQ(heights, std::vector<double>{70.0});
}

TEST_F(BindingTest, DisconnectSyncReleasesTheHandleOnTheCallingThread) {
    PrintedLines lines;
    // With no desk, disconnectSync does nothing: no log line and no library call.
    bridge.disconnectSync();
    EXPECT_TRUE(lines.all().isEmpty());
    EXPECT_TRUE(env.library.calls().empty());

    connectDesk();
    const unsigned long handle = env.library.lastOpened();
    bridge.disconnectSync();
    EXPECT_FALSE(env.library.isOpen(handle));
    // Unlike disconnect(), disconnectSync raises no connection report.
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(lines.starting("[YaasaDeskBridge] disconnectSync"),
              (QStringList{"[YaasaDeskBridge] disconnectSync: yaasa_disconnect start",
                           "[YaasaDeskBridge] disconnectSync: yaasa_disconnect done"}));
    EXPECT_EQ(failureOf([&] { return bridge.moveUp(0); }),
              QStringLiteral("Not connected to any desk"));
}

// The keepalive with a short interval. The test changes the script between the
// first wake and the second, so the interval is the room it has on a loaded machine.
class KeepaliveTest : public BindingTest {
protected:
    static constexpr std::chrono::milliseconds kInterval = 2s;
    // Only the keepalive interval changes; every other timing keeps its default.
    KeepaliveTest() : BindingTest(orvane::DeskTimings{.keepaliveInterval = kInterval}) {}
};

TEST_F(KeepaliveTest, WakesEveryIntervalUntilAWakeFailsAndReportsTheLossOnce) {
    PrintedLines lines;
    // Taken before connecting, so the first wake's delay is measured from no later than the
    // connect.
    const auto connectedAt = fakehelmor::Clock::now();
    connectDesk();
    // 15 s leaves room for the 2 s interval on a loaded machine.
    ASSERT_TRUE(spinUntil([&] { return env.library.count("yaasa_wake") == 1; }, 15s));
    spinFor(100ms);  // the first wake has returned, and went well
    EXPECT_TRUE(reports.empty());
    // From here on each wake fails with no text, so the second wake should end the connection.
    env.library.script([](auto& s) { s.wakeError = ""; });
    ASSERT_TRUE(spinUntil([&] { return !reports.empty(); }, 15s));
    const auto wakes = env.library.calls("yaasa_wake");
    ASSERT_EQ(wakes.size(), 2u);
    // Each wake comes no sooner than one interval, less 20 ms, after the connect or after the wake
    // before it.
    EXPECT_GE(wakes[0].at - connectedAt, kInterval - 20ms);
    EXPECT_GE(wakes[1].at - wakes[0].at, kInterval - 20ms);
    spinFor(200ms);
    // After 200 ms more there is still a single report, so the loss is not reported twice.
    EXPECT_EQ(reports, std::vector<bool>{false});
    EXPECT_FALSE(bridge.isConnected());
    EXPECT_TRUE(env.library.isOpen(env.library.lastOpened()));  // left for the owner's teardown
    // The empty wake error shows in the log as the fallback "wake failed", printed only once.
    EXPECT_EQ(lines.count("[YaasaDeskBridge] keepalive wake failed: wake failed"), 1);
}

}  // namespace
