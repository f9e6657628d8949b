/*
 * Checks how DeskController loads, validates and writes back its settings in the defaults store.
 * It covers first launch, the desk remembered for each backend, stored preset dictionaries and
 * names, preset matching, height formatting and unit conversion, and the service switches. Tests
 * store values in env.defaults before make() because the controller reads them only when it is
 * built. They then compare its getters and what it wrote back. The fixture's observation counts
 * kDeskPresetsChanged posts for the whole test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "FakeEnvironment.h"
#include "core/DeskController.h"
#include "platform/NotificationCenter.h"

using namespace testsupport;
using orvane::ConnectionState;
using orvane::DeskController;
using orvane::UnitSystem;

namespace {

class ControllerSettingsTest : public ::testing::Test {
protected:
    // Each call builds a new controller from the current defaults, so one test can reload after
    // changing them.
    DeskController& make() {
        controller = std::make_unique<DeskController>(*env.defaults, *env.bridgeSettings);
        return *controller;
    }

    Environment env;
    std::unique_ptr<DeskController> controller;
    int presetPosts = 0;
    // Initialised when the fixture is built and destroyed before presetPosts and the other
    // members, so the captured this never outlives the counter.
    platform::NotificationCenter::Observation observation =
        platform::NotificationCenter::shared().observe(orvane::kDeskPresetsChanged,
                                                       [this] { ++presetPosts; });
};

TEST_F(ControllerSettingsTest, FirstLaunchWithEmptyDefaults) {
    DeskController& c = make();
    // Gives a launch-time connect or scan a chance to show up before checking that none happened.
    spinFor(50ms);
    EXPECT_EQ(c.connectionState(), ConnectionState::neverConnected);
    EXPECT_EQ(c.currentHeight(), 0);
    EXPECT_EQ(c.unitSystem(), UnitSystem::metric);
    EXPECT_TRUE(c.presetHeights().isEmpty());
    EXPECT_TRUE(c.presetNames().isEmpty());
    EXPECT_FALSE(c.httpServerEnabled());
    EXPECT_FALSE(c.homeKitEnabled());
    EXPECT_TRUE(env.library.calls().empty());  // no connection attempt, no scan
    // Even with nothing stored, the switches are written back as explicit false values.
    EXPECT_EQ(env.defaults->object("httpServerEnabled"), QVariant(false));
    EXPECT_EQ(env.defaults->object("homeKitEnabled"), QVariant(false));
}

TEST_F(ControllerSettingsTest, RememberedDeskWithoutNameConnectsAtLaunch) {
    // There is no lastDeviceName, so the desk gets the placeholder name "Yaasa Desk".
    env.defaults->set("lastConnectedDeviceUUID", QStringLiteral("AA:BB"));
    // "Imperial (in)" is the stored text for imperial. A later test shows the controller writing
    // the same text.
    env.defaults->set("unitSystem", QStringLiteral("Imperial (in)"));
    env.defaults->set("lastHeight", 101.5);
    env.defaults->set("lastStandSecs", qint64(11));
    env.defaults->set("lastSitSecs", qint64(22));
    DeskController& c = make();
    EXPECT_EQ(c.connectedDevice(), orvane::YaasaDevice("Yaasa Desk", "AA:BB"));
    // The state is disconnected right after construction, and the connect happens afterwards.
    EXPECT_EQ(c.connectionState(), ConnectionState::disconnected);
    EXPECT_EQ(c.unitSystem(), UnitSystem::imperial);
    EXPECT_EQ(c.currentHeight(), 101.5);
    EXPECT_EQ(c.standSecs(), 11);
    EXPECT_EQ(c.sitSecs(), 22);
    // The connection attempt follows construction.
    EXPECT_TRUE(spinUntil([&] { return env.library.count("yaasa_connect") == 1; }));
    EXPECT_EQ(env.library.calls("yaasa_connect")[0].text, "AA:BB");
}

TEST_F(ControllerSettingsTest, UnusableStoredValuesKeepTheDefaults) {
    // The short word "imperial" is rejected and the negative height is ignored, so metric and 0
    // stay.
    env.defaults->set("unitSystem", QStringLiteral("imperial"));
    env.defaults->set("lastHeight", -3.0);
    DeskController& c = make();
    EXPECT_EQ(c.unitSystem(), UnitSystem::metric);
    EXPECT_EQ(c.currentHeight(), 0);
}

TEST_F(ControllerSettingsTest, StoredPresetDictionaries) {
    struct Case {
        QVariantMap stored;
        DeskController::PresetHeights expected;
    };
    const Case cases[] = {
        {{{"1", 72.5}, {"2", 110.0}, {"x", 90.0}}, {{1, 72.5}, {2, 110.0}}},
        {{{"1", 72.5}, {"2", QStringLiteral("high")}}, {}},
        {{{"-7", 61.0}, {"99999999999999999999", 70.0}, {"1.5", 70.0}, {" 1", 70.0}}, {{-7, 61.0}}},
    };
    for (const Case& c : cases) {
        env.defaults->set("presetHeights", c.stored);
        // On failure, the stored keys are printed to show which case broke.
        EXPECT_EQ(make().presetHeights(), c.expected) << c.stored.keys().join(',').toStdString();
    }
    env.defaults->set("presetHeights", QVariantMap{{"1", 72.5}, {"+1", 80.0}});
    // Only the keys are compared, so this shows the result holds the single id 1.
    EXPECT_EQ(make().presetHeights().keys(), QList<qint64>{1});

    // A name that is not text discards every stored name, while an unparsable key is dropped
    // alone, as the next case shows.
    env.defaults->set("presetNames", QVariantMap{{"1", QStringLiteral("Sit")}, {"2", 3.0}});
    EXPECT_TRUE(make().presetNames().isEmpty());
    env.defaults->set("presetNames",
                      QVariantMap{{"2", QStringLiteral("Stand")}, {"y", QStringLiteral("?")}});
    EXPECT_EQ(make().presetNames(), (DeskController::PresetNames{{2, "Stand"}}));
}

TEST_F(ControllerSettingsTest, PresetNamesAreTrimmedAndForgettingPostsTwice) {
    DeskController& c = make();
    // Leading and trailing whitespace, including the newline, is removed before storing, and each
    // change posts once.
    c.setPresetName(QStringLiteral("  Standing\n"), 1);
    EXPECT_EQ(c.presetNames().value(1), QStringLiteral("Standing"));
    EXPECT_EQ(presetPosts, 1);
    EXPECT_EQ(env.defaults->dictionary("presetNames"),
              (QVariantMap{{"1", QStringLiteral("Standing")}}));

    // A name that is blank after trimming removes the entry, which still counts as a change.
    c.setPresetName(QStringLiteral("   "), 1);
    EXPECT_FALSE(c.presetNames().contains(1));
    EXPECT_EQ(presetPosts, 2);

    c.setPresetName(QStringLiteral("Sit"), 1);
    // The counter is reset after the third naming, so only forgetPreset's posts are counted.
    presetPosts = 0;
    // Forgetting posts twice and removes both the name and the height under the text key "1".
    c.forgetPreset(1);
    EXPECT_EQ(presetPosts, 2);
    EXPECT_FALSE(env.defaults->dictionary("presetNames")->contains("1"));
    EXPECT_FALSE(env.defaults->dictionary("presetHeights")->contains("1"));
}

TEST_F(ControllerSettingsTest, MatchingPreset) {
    // Preset 9 has only a name and no height.
    env.defaults->set("presetHeights", QVariantMap{{"1", 72.5}, {"2", 72.75}, {"3", 72.6}});
    env.defaults->set("presetNames",
                      QVariantMap{{"2", QStringLiteral("Two")}, {"9", QStringLiteral("Nameonly")}});
    DeskController& c = make();
    // Ascending ids win over a closer match, and the bound is inclusive.
    const auto first = c.matchingPreset(72.75, 0.25);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, 1);
    EXPECT_EQ(first->name, std::nullopt);
    // 72.7 - 72.5 is slightly above 0.2 in doubles; 72.7 - 72.6 is not.
    const auto second = c.matchingPreset(72.7, 0.2);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, 2);
    EXPECT_EQ(second->name, QStringLiteral("Two"));
    EXPECT_FALSE(c.matchingPreset(100, 0.2));
    // A NaN height matches nothing, because every comparison with it is false.
    EXPECT_FALSE(c.matchingPreset(std::nan(""), 0.2));
}

TEST_F(ControllerSettingsTest, PresetWithOnlyANameNeverMatches) {
    env.defaults->set("presetHeights", QVariantMap{{"2", 110.0}});
    env.defaults->set("presetNames", QVariantMap{{"1", QStringLiteral("Sit")}});
    // The only height is 110 cm, far from 72.5, and the named preset 1 has no height to compare.
    EXPECT_FALSE(make().matchingPreset(72.5, 0.2));
}

TEST_F(ControllerSettingsTest, FormatHeight) {
    DeskController& c = make();
    struct Case {
        UnitSystem unit;
        double cm;
        const char* text;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {UnitSystem::metric, 72.9, "72 cm"},    {UnitSystem::metric, 0, "0 cm"},
        {UnitSystem::metric, -0.5, "0 cm"},     {UnitSystem::metric, -72.9, "-72 cm"},
        {UnitSystem::imperial, 72.9, "28 in"},  {UnitSystem::imperial, 127.0, "50 in"},
        {UnitSystem::imperial, 126.9, "49 in"}, {UnitSystem::metric, std::nan(""), "— cm"},
        {UnitSystem::metric, inf, "— cm"},      {UnitSystem::imperial, -1e300, "— in"},
    };
    for (const Case& test : cases) {
        c.setUnitSystem(test.unit);
        EXPECT_EQ(c.formatHeight(test.cm), QString::fromUtf8(test.text)) << test.cm;
    }
}

TEST_F(ControllerSettingsTest, DisplayUnitConversions) {
    DeskController& c = make();
    EXPECT_EQ(c.convertToDisplayUnit(100), 100);
    c.setUnitSystem(UnitSystem::imperial);
    // 127 cm / 2.54 = 50 in. The round trip back to cm is checked only to within 1e-12.
    EXPECT_DOUBLE_EQ(c.convertToDisplayUnit(127), 50);
    EXPECT_NEAR(c.convertFromDisplayUnit(c.convertToDisplayUnit(100)), 100, 1e-12);
    EXPECT_EQ(orvane::shortName(c.unitSystem()), QStringLiteral("in"));
}

TEST_F(ControllerSettingsTest, EachBackendRemembersItsOwnDesk) {
    env.defaults->set("lastConnectedDeviceUUID", QStringLiteral("AA:00"));
    env.defaults->set("lastDeviceName", QStringLiteral("Direct desk"));
    // The network bridge keeps its desk under keys prefixed "bridge.", apart from the direct desk.
    env.defaults->set("bridge.lastConnectedDeviceUUID", QStringLiteral("BB:00"));
    DeskController& c = make();
    ASSERT_TRUE(spinUntil([&] { return env.library.count("yaasa_connect") == 1; }));

    PrintedLines lines;
    env.bridgeSettings->setBackend(orvane::DeskBackend::networkBridge);
    // Switching backend reloads that backend's desk and starts connecting to it right away.
    c.backendChanged();
    EXPECT_TRUE(lines.contains("[DeskController] backendChanged: now networkBridge"));
    EXPECT_EQ(c.connectedDevice(), orvane::YaasaDevice("Yaasa Desk", "BB:00"));
    EXPECT_EQ(c.connectionState(), ConnectionState::connecting);
    ASSERT_TRUE(env.library.waitForCall("yaasa_connect", 2, 5s));
    EXPECT_EQ(env.library.calls("yaasa_connect")[1].text, "BB:00");

    // The direct desk is removed before switching back, so the bluetooth backend has no remembered
    // desk.
    env.defaults->remove("lastConnectedDeviceUUID");
    env.bridgeSettings->setBackend(orvane::DeskBackend::bluetooth);
    c.backendChanged();
    EXPECT_FALSE(c.lastConnectedDeviceUUID());
    // neverConnected from the keys, then the binding's report of the disconnect.
    EXPECT_TRUE(spinUntil([&] { return c.connectionState() == ConnectionState::disconnected; }));
}

TEST_F(ControllerSettingsTest, ChoosingADeskStoresItForTheCurrentBackend) {
    env.bridgeSettings->setBackend(orvane::DeskBackend::networkBridge);
    DeskController& c = make();
    c.setUnitSystem(UnitSystem::imperial);
    // With the bridge backend selected, the choice is written only to the "bridge." keys. The
    // direct key stays empty, and the unit is saved at the same time.
    c.connectToDevice(orvane::YaasaDevice("Desk B", "BB:00"));
    EXPECT_EQ(env.defaults->string("bridge.lastConnectedDeviceUUID"), QStringLiteral("BB:00"));
    EXPECT_EQ(env.defaults->string("bridge.lastDeviceName"), QStringLiteral("Desk B"));
    EXPECT_EQ(env.defaults->string("unitSystem"), QStringLiteral("Imperial (in)"));
    EXPECT_FALSE(env.defaults->string("lastConnectedDeviceUUID"));
    EXPECT_EQ(c.connectionState(), ConnectionState::connecting);
}

TEST_F(ControllerSettingsTest, ServiceSwitchesAreStoredOnEveryAssignment) {
    // A stored true is loaded. Each setter then writes its value, even a false that matches the
    // default.
    env.defaults->set("httpServerEnabled", true);
    DeskController& c = make();
    EXPECT_TRUE(c.httpServerEnabled());
    c.setHomeKitEnabled(true);
    c.setHttpServerEnabled(false);
    EXPECT_EQ(env.defaults->object("homeKitEnabled"), QVariant(true));
    EXPECT_EQ(env.defaults->object("httpServerEnabled"), QVariant(false));
}

}  // namespace
