// The desk controller and the binding over the real libhelmor, talking to a
// simulated desk (C0:FF:EE:00:00:01 at 72.0 cm, fast) either behind a fake BlueZ
// on a private system bus (tests/support/with-fake-bluez.sh) or, when
// DESKSIM_BRIDGE_URL is set, behind a simulated Tolvek bridge
// (tests/support/with-desksim-bridge.sh), with the bridge backend chosen.

#include <gtest/gtest.h>

#include <QProcessEnvironment>

#include "FakeBluezControl.h"
#include "TestSupport.h"
#include "core/DeskController.h"
#include "core/YaasaDeskBridge.h"
#include "platform/NotificationCenter.h"

using namespace testsupport;
using orvane::ConnectionState;
using orvane::DeskController;

namespace {

const QString kDesk = QStringLiteral("C0:FF:EE:00:00:01");
// The simulated desk's totals: 2 h 5 min 7 s standing, 5 h 30 min 1 s sitting.
constexpr qint64 kStandSecs = 2 * 3600 + 5 * 60 + 7;
constexpr qint64 kSitSecs = 5 * 3600 + 30 * 60 + 1;

// The simulated bridge's address and key, when the test runs against it.
std::optional<orvane::ActiveBridge> simulatedBridge() {
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!env.contains(QStringLiteral("DESKSIM_BRIDGE_URL"))) return std::nullopt;
    return orvane::ActiveBridge{env.value(QStringLiteral("DESKSIM_BRIDGE_URL")),
                                env.value(QStringLiteral("DESKSIM_BRIDGE_KEY"))};
}

class ControllerEndToEnd : public ::testing::Test {
protected:
    ControllerEndToEnd() {
        if (bridge) {
            settings.bridgeSettings->setBackend(orvane::DeskBackend::networkBridge);
            settings.bridgeSettings->setBridgeURL(bridge->url);
            settings.bridgeSettings->setApiKey(bridge->apiKey);
        }
        remember(kDesk);
        settings.defaults->set(bridge ? "bridge.lastDeviceName" : "lastDeviceName",
                               QStringLiteral("Office Desk"));
    }
    ~ControllerEndToEnd() override {
        if (controller) controller->disconnectSync();
        // Ending the controller cancels its sleeping tasks; they end on the event loop.
        controller.reset();
        drain();
    }

    DeskController& connected(orvane::DeskTimings timings = {}) {
        controller =
            std::make_unique<DeskController>(*settings.defaults, *settings.bridgeSettings, timings);
        EXPECT_TRUE(spinUntil(
            [&] {
                return controller->connectionState() == ConnectionState::connected &&
                       controller->standSecs() == kStandSecs;
            },
            20s));
        return *controller;
    }

    void remember(const QString& address) {
        settings.defaults->set(
            bridge ? "bridge.lastConnectedDeviceUUID" : "lastConnectedDeviceUUID", address);
    }
    QString transport() const { return bridge ? bridge->url : QStringLiteral("Bluetooth"); }

    const std::optional<orvane::ActiveBridge> bridge = simulatedBridge();
    Settings settings;
    std::unique_ptr<DeskController> controller;
};

TEST_F(ControllerEndToEnd, ConnectsAtLaunchMovesLearnsAPresetAndDisconnects) {
    PrintedLines lines;
    int heightPosts = 0;
    const auto subscription = platform::NotificationCenter::shared().observe(
        orvane::kDeskHeightChanged, [&] { ++heightPosts; });
    DeskController& c = connected();
    ASSERT_EQ(c.connectionState(), ConnectionState::connected);
    EXPECT_DOUBLE_EQ(c.currentHeight(), 72.0);
    EXPECT_EQ(c.sitSecs(), kSitSecs);
    EXPECT_EQ(settings.defaults->integer("lastStandSecs"), kStandSecs);
    EXPECT_EQ(settings.defaults->integer("lastSitSecs"), kSitSecs);
    EXPECT_EQ(c.connectedDevice()->name, QStringLiteral("Office Desk"));
    EXPECT_TRUE(lines.contains("[DeskController] connect: lastConnectedDeviceUUID=" + kDesk));
    EXPECT_TRUE(lines.contains("[YaasaDeskBridge] connect: initiating to " + kDesk + " via " +
                               transport()));
    EXPECT_TRUE(lines.contains(QStringLiteral("[YaasaDeskBridge] connect: calling yaasa_connect") +
                               (bridge ? "_bridge" : "") + " (15 s timeout)…"));
    EXPECT_TRUE(
        lines.contains("[YaasaDeskBridge] connect: success — firing onConnectionChanged(true)"));

    await(c.moveToHeight(80));
    EXPECT_NEAR(c.currentHeight(), 80.0, 0.6);
    EXPECT_NEAR(settings.defaults->doubleValue("lastHeight"), c.currentHeight(), 1e-9);
    EXPECT_GT(heightPosts, 0);
    EXPECT_FALSE(c.isCommandRunning());
    EXPECT_TRUE(lines.starting("[DeskController] moveToHeight failed").isEmpty());

    // Memory preset 2 of the simulated desk is 110.0 cm; the controller learns it.
    await(c.goToPreset(2));
    EXPECT_NEAR(c.currentHeight(), 110.0, 0.6);
    ASSERT_TRUE(c.presetHeights().contains(2));
    EXPECT_DOUBLE_EQ(c.presetHeights().value(2), c.currentHeight());
    EXPECT_EQ(lines.starting("[DeskController] captured preset 2 = ").size(), 1);
    EXPECT_TRUE(settings.defaults->dictionary("presetHeights")->contains("2"));

    await(c.fetchStats());
    EXPECT_EQ(c.standSecs(), kStandSecs);

    c.disconnect();
    EXPECT_EQ(c.connectionState(), ConnectionState::disconnected);
    EXPECT_TRUE(spinUntil(
        [&] { return lines.contains("[YaasaDeskBridge] disconnect: yaasa_disconnect done"); }));
    // The remembered desk stays, so the next "Connect" finds the same desk again.
    EXPECT_EQ(c.lastConnectedDeviceUUID(), kDesk);
    await(c.connect());
    EXPECT_TRUE(spinUntil([&] { return c.connectionState() == ConnectionState::connected; }, 20s));
}

TEST_F(ControllerEndToEnd, UnknownDeskFailsAndIsRetriedWhileAutoReconnectIsOn) {
    remember(QStringLiteral("C0:FF:EE:00:00:77"));
    PrintedLines lines;
    // A desk that is not there fails at the connect's time-out at the latest.
    controller = std::make_unique<DeskController>(*settings.defaults, *settings.bridgeSettings,
                                                  orvane::DeskTimings{.connectTimeout = 3s});
    ASSERT_TRUE(spinUntil(
        [&] { return lines.contains("[DeskController] scheduleReconnect: retrying in 5 s"); },
        20s));
    EXPECT_EQ(controller->connectionState(), ConnectionState::disconnected);
    EXPECT_EQ(lines.starting("[YaasaDeskBridge] connect: failed – ").size(), 1);
    controller->disconnect();
}

// The desk loses power or goes out of range while connected: the keepalive's
// wake fails (the lost link never takes it), the controller goes through its
// reconnect path, and it connects again once the desk is back.
TEST_F(ControllerEndToEnd, LostLinkIsNoticedAndTheDeskReconnectsWhenBack) {
    if (bridge) GTEST_SKIP() << "a Bluetooth link is lost over BlueZ only";
    DeskController& c = connected({.keepaliveInterval = 2s, .reconnectDelay = 1s});
    ASSERT_EQ(c.connectionState(), ConnectionState::connected);
    PrintedLines lines;
    fakebluez::FakeControl fake;
    fake.setAway(kDesk.toStdString(), true);

    // One keepalive interval, then the wake's 10 s, with room for a loaded machine.
    ASSERT_TRUE(
        spinUntil([&] { return c.connectionState() == ConnectionState::disconnected; }, 40s));
    EXPECT_TRUE(lines.contains(
        "[YaasaDeskBridge] keepalive wake failed: wake: WriteCommand: timed out waiting for "
        "buffer space"));
    EXPECT_TRUE(lines.contains("[DeskController] scheduleReconnect: retrying in 1 s"));

    fake.setAway(kDesk.toStdString(), false);
    ASSERT_TRUE(spinUntil([&] { return c.connectionState() == ConnectionState::connected; }, 40s));
    EXPECT_TRUE(
        lines.contains("[DeskController] scheduleReconnect: attempting connect to " + kDesk));
    await(c.moveToHeight(80));
    EXPECT_NEAR(c.currentHeight(), 80.0, 0.6);
}

}  // namespace
