/*
 * Checks how NetworkBridgeSettings reads and writes the backend choice, the bridge URL and the API
 * key through the test environment's defaults store. Each test works on the settings object the
 * Environment provides, or builds a new one over the same defaults to see what a later launch
 * would read back.
 */
#include <gtest/gtest.h>

#include "FakeEnvironment.h"
#include "core/NetworkBridgeSettings.h"

using namespace testsupport;
using orvane::DeskBackend;
using orvane::NetworkBridgeSettings;

namespace {

class BridgeSettingsTest : public ::testing::Test {
protected:
    NetworkBridgeSettings reopen() { return NetworkBridgeSettings(*env.defaults); }
    Environment env;
};

TEST_F(BridgeSettingsTest, FirstStartUsesBluetooth) {
    NetworkBridgeSettings& s = *env.bridgeSettings;
    EXPECT_EQ(s.backend(), DeskBackend::bluetooth);
    EXPECT_TRUE(s.bridgeURL().isEmpty());
    EXPECT_FALSE(s.activeBridge());
    EXPECT_FALSE(env.defaults->object("deskBackend").isValid());  // creation writes nothing
}

// Only the exact stored text "networkBridge" selects the bridge; a different letter case, another
// word or an empty string all fall back to bluetooth.
TEST_F(BridgeSettingsTest, StoredBackendMustBeExactlyTheRawValue) {
    const std::pair<QString, DeskBackend> cases[] = {{"networkBridge", DeskBackend::networkBridge},
                                                     {"NetworkBridge", DeskBackend::bluetooth},
                                                     {"bluetooth", DeskBackend::bluetooth},
                                                     {"", DeskBackend::bluetooth}};
    for (const auto& [stored, backend] : cases) {
        env.defaults->set("deskBackend", stored);
        // A new settings object for each case, so the backend is read from the store again and not
        // from the object built before the loop.
        EXPECT_EQ(NetworkBridgeSettings(*env.defaults).backend(), backend) << stored.toStdString();
    }
}

TEST_F(BridgeSettingsTest, BridgeURL) {
    // Spaces and tabs around the text are trimmed before parsing; only a lowercase http or https
    // scheme with a host gives a URL, so an uppercase scheme, a missing scheme, an empty host, a
    // space in the host or an empty text all give none.
    const std::pair<QString, std::optional<QString>> cases[] = {
        {" \thttp://desk-gw.local:8088 ", "http://desk-gw.local:8088"},
        {"https://10.0.0.2", "https://10.0.0.2"},
        {"ftp://desk-gw.local", std::nullopt},
        {"http://", std::nullopt},
        {"HTTP://desk-gw.local", std::nullopt},
        {"desk-gw.local:8088", std::nullopt},
        {"", std::nullopt},
        {"http://desk gw", std::nullopt},
    };
    NetworkBridgeSettings& s = *env.bridgeSettings;
    for (const auto& [typed, url] : cases) {
        s.setBridgeURL(typed);
        const auto parsed = s.url();
        EXPECT_EQ(parsed ? std::optional<QString>(parsed->toString()) : std::nullopt, url)
            << typed.toStdString();
    }
    // The store keeps the text exactly as typed, outer spaces included; trimming happens only when
    // the URL is read.
    s.setBridgeURL(" http://desk-gw.local:8088 ");
    EXPECT_EQ(env.defaults->string("bridge.url"), QStringLiteral(" http://desk-gw.local:8088 "));
}

TEST_F(BridgeSettingsTest, ActiveBridgeNeedsTheBackendAURLAndAKey) {
    NetworkBridgeSettings& s = *env.bridgeSettings;
    s.setBridgeURL(" http://127.0.0.1:8088 ");
    s.setApiKey(" key ");
    EXPECT_FALSE(s.activeBridge());  // backend bluetooth
    s.setBackend(DeskBackend::networkBridge);
    ASSERT_TRUE(s.activeBridge());
    EXPECT_EQ(s.activeBridge()->url, "http://127.0.0.1:8088");
    // The key is handed on untrimmed, unlike the URL.
    EXPECT_EQ(s.activeBridge()->apiKey, " key ");
    EXPECT_EQ(env.defaults->string("deskBackend"), QStringLiteral("networkBridge"));
    // An empty key makes the bridge inactive again even with the backend and URL still set.
    s.setApiKey("");
    EXPECT_FALSE(s.activeBridge());
}

TEST_F(BridgeSettingsTest, ActiveBridgeKeepsTheURLAsTyped) {
    NetworkBridgeSettings& s = *env.bridgeSettings;
    s.setBackend(DeskBackend::networkBridge);
    s.setApiKey("key");
    // Host case and percent-escapes survive: the active bridge's url is the trimmed text itself,
    // so "Desk-GW" and "%2F" come back unchanged.
    for (const QString url :
         {"http://Desk-GW.local:8088/tolvek%20one/", "https://10.0.0.2/a%2Fb"}) {
        s.setBridgeURL(url + "\t ");
        ASSERT_TRUE(s.activeBridge()) << url.toStdString();
        EXPECT_EQ(s.activeBridge()->url, url);
    }
}

}  // namespace
