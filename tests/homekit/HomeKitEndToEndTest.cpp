// The HomeKit bridge over the desk controller and the real libhelmor, with a
// simulated desk behind a fake BlueZ (C0:FF:EE:00:00:01 at 72.0 cm, presets at
// 72.0 and 110.0 cm) and hap-controller (npm, run by homekit-e2e.js) as the
// HomeKit controller: pairing, the database, moves by target position and by
// preset switch with their events, refused writes, and a reconnect with the
// stored pairing after the bridge restarted.

#include <gtest/gtest.h>

#include <QProcess>

#include "HapController.h"
#include "TestSupport.h"
#include "core/DeskController.h"
#include "platform/NotificationCenter.h"
#include "remote/homekit/HomeKitBridge.h"

using namespace testsupport;
using orvane::ConnectionState;
using orvane::DeskController;
using orvane::HomeKitBridge;

namespace {

// Runs the controller's script, spinning the event loop meanwhile (the bridge
// answers on the main thread); true when it succeeded.
bool runController(const QStringList& args) {
    QProcess node;
    node.setProcessChannelMode(QProcess::ForwardedChannels);
    node.start(QStringLiteral(HAP_NODE_RUNNER),
               QStringList{QStringLiteral(HAP_NPM_DIR), QStringLiteral(HOMEKIT_E2E_SCRIPT)} + args);
    const bool finished =
        spinUntil([&] { return node.state() == QProcess::NotRunning; }, std::chrono::seconds(240));
    if (!finished) node.kill();
    node.waitForFinished();
    return finished && node.exitStatus() == QProcess::NormalExit && node.exitCode() == 0;
}

}  // namespace

TEST(HomeKitEndToEnd, PairMoveAndReconnect) {
    Settings settings;
    settings.defaults->set("lastConnectedDeviceUUID", QStringLiteral("C0:FF:EE:00:00:01"));
    settings.defaults->set("presetHeights", QVariantMap{{"1", 72.0}, {"2", 110.0}});
    DeskController controller(*settings.defaults, *settings.bridgeSettings);
    ASSERT_TRUE(spinUntil(
        [&] {
            return controller.connectionState() == ConnectionState::connected &&
                   controller.currentHeight() == 72.0;
        },
        20s));

    PrintedLines lines;
    const QString store = settings.dir.filePath("homekit.json");
    // The bridge's port: the one this process did not listen on before.
    const auto others = haptest::listeningPorts();
    HomeKitBridge bridge(*settings.defaults, store);
    bridge.start(controller);
    auto port = haptest::newListeningPort(others);
    ASSERT_TRUE(port);
    int presetPosts = 0;
    const auto presets = platform::NotificationCenter::shared().observe(orvane::kDeskPresetsChanged,
                                                                        [&] { ++presetPosts; });
    const QString pairing = settings.dir.filePath("pairing.json");
    EXPECT_TRUE(runController({"drive", QString::number(*port), bridge.setupCode(), pairing}));
    EXPECT_NEAR(controller.currentHeight(), 110.0, 0.2);
    // The preset move ends by learning the preset's height again, which rebuilds
    // the bridge (on a new port).
    EXPECT_TRUE(spinUntil([&] { return presetPosts > 0 && !controller.isCommandRunning(); }, 20s));
    drain();
    EXPECT_TRUE(haptest::newListeningPort(others));

    bridge.stop();
    EXPECT_FALSE(haptest::newListeningPort(others));
    bridge.start(controller);
    port = haptest::newListeningPort(others);
    ASSERT_TRUE(port);
    EXPECT_TRUE(runController({"reconnect", QString::number(*port), pairing}));
    for (const QString& line : lines.all()) EXPECT_FALSE(line.contains(bridge.setupCode()));

    bridge.stop();
    controller.disconnectSync();
    drain();
}
