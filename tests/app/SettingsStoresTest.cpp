// The bridge settings and the desk controller on the real settings stores: the
// API key in a real Secret Service (gnome-keyring), and a launch where the
// defaults file is damaged and no Secret Service answers. Each suite runs under
// tests/support/with-keyring.sh in the mode its name says.

#include <gtest/gtest.h>

#include <QFile>

#include "FakeEnvironment.h"
#include "core/DeskController.h"
#include "core/NetworkBridgeSettings.h"

using namespace testsupport;
using orvane::BridgeKeychain;
using orvane::ConnectionState;
using orvane::DeskBackend;
using orvane::DeskController;
using orvane::NetworkBridgeSettings;

namespace {

// Runs with an unlocked gnome-keyring on a private session bus.
class GnomeKeyring : public ::testing::Test {
protected:
    ~GnomeKeyring() override { BridgeKeychain::store(QString()); }
    NetworkBridgeSettings reopen() { return NetworkBridgeSettings(*env.defaults); }
    Environment env;
};

TEST_F(GnomeKeyring, ApiKeyIsKeptAcrossLaunchesAndEveryEditReplacesIt) {
    EXPECT_TRUE(env.bridgeSettings->apiKey().isEmpty());
    env.bridgeSettings->setBridgeURL(QStringLiteral("http://127.0.0.1:8088"));
    env.bridgeSettings->setApiKey(QStringLiteral("k"));
    env.bridgeSettings->setApiKey(QStringLiteral(" key – ünïcode "));
    EXPECT_EQ(BridgeKeychain::load(), QStringLiteral(" key – ünïcode "));
    EXPECT_FALSE(env.bridgeSettings->apiKeyStoreFailed());
    EXPECT_EQ(reopen().apiKey(), QStringLiteral(" key – ünïcode "));
    // The key lives in the keychain only, never in the defaults file.
    QFile file(env.defaultsPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.readAll().contains("cod"));
}

TEST_F(GnomeKeyring, EmptyApiKeyRemovesTheItem) {
    env.bridgeSettings->setApiKey(QStringLiteral("secret"));
    env.bridgeSettings->setApiKey(QString());
    EXPECT_EQ(BridgeKeychain::load(), std::nullopt);
    EXPECT_TRUE(reopen().apiKey().isEmpty());
}

TEST_F(GnomeKeyring, StoredKeyMakesTheBridgeActiveAtTheNextLaunch) {
    env.bridgeSettings->setBackend(DeskBackend::networkBridge);
    env.bridgeSettings->setBridgeURL(QStringLiteral("http://127.0.0.1:8088"));
    env.bridgeSettings->setApiKey(QStringLiteral("secret"));
    const std::optional<orvane::ActiveBridge> bridge = reopen().activeBridge();
    ASSERT_TRUE(bridge);
    EXPECT_EQ(bridge->url, QStringLiteral("http://127.0.0.1:8088"));
    EXPECT_EQ(bridge->apiKey, QStringLiteral("secret"));
}

// Runs on a session bus whose Secret Service fails to start.
TEST(BrokenStores, DamagedDefaultsAndNoSecretServiceDoNotStopTheController) {
    Environment env;  // only for the reset stand-in library
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("defaults.json"));
    {
        QFile damaged(path);
        ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
        damaged.write("{\"lastConnectedDeviceUUID\": \"AA:00\", \"unitSys");
    }
    platform::UserDefaults defaults(path);
    NetworkBridgeSettings bridgeSettings(defaults);
    EXPECT_EQ(bridgeSettings.backend(), DeskBackend::bluetooth);
    EXPECT_TRUE(bridgeSettings.apiKey().isEmpty());

    DeskController controller(defaults, bridgeSettings);
    EXPECT_EQ(controller.connectionState(), ConnectionState::neverConnected);
    EXPECT_EQ(controller.lastConnectedDeviceUUID(), std::nullopt);

    // A key that cannot be stored stays in memory, and the settings say it was not
    // kept; they keep working.
    int failureChanges = 0;
    QObject::connect(&bridgeSettings, &NetworkBridgeSettings::apiKeyStoreFailedChanged,
                     [&] { ++failureChanges; });
    EXPECT_FALSE(bridgeSettings.apiKeyStoreFailed());
    bridgeSettings.setApiKey(QStringLiteral("secre"));
    bridgeSettings.setApiKey(QStringLiteral("secret"));
    EXPECT_EQ(bridgeSettings.apiKey(), QStringLiteral("secret"));
    EXPECT_TRUE(bridgeSettings.apiKeyStoreFailed());
    EXPECT_EQ(failureChanges, 1);
    controller.connectToDevice(
        orvane::YaasaDevice(QStringLiteral("Desk A"), QStringLiteral("AA:00")));
    EXPECT_TRUE(
        spinUntil([&] { return controller.connectionState() == ConnectionState::connected; }));
    defaults.synchronize();
    EXPECT_EQ(platform::UserDefaults(path).string("lastConnectedDeviceUUID"),
              QStringLiteral("AA:00"));
    controller.disconnectSync();
}

}  // namespace
