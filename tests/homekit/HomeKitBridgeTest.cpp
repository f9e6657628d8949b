// The HomeKit bridge over the desk controller and the scripted stand-in of
// libhelmor, with the real hap server behind it (no controller connects here;
// the end-to-end test does that). Runs in a private session with gnome-keyring,
// or with a broken Secret Service for the BrokenKeychain cases.

#include <gtest/gtest.h>

#include <QDir>

#include "FakeEnvironment.h"
#include "core/DeskController.h"
#include "hap/Hap.h"
#include "platform/Keychain.h"
#include "platform/NotificationCenter.h"
#include "remote/homekit/HomeKitBridge.h"

using namespace testsupport;
using orvane::ConnectionState;
using orvane::DeskController;
using orvane::HomeKitBridge;
using orvane::SetupCodeKeychain;

namespace {

std::optional<QString> keychainCode() {
    const auto data =
        platform::Keychain::load(SetupCodeKeychain::service(), SetupCodeKeychain::account());
    if (!data) return std::nullopt;
    return QString::fromUtf8(*data);
}

void forgetKeychainCode() {
    platform::Keychain::remove(SetupCodeKeychain::service(), SetupCodeKeychain::account());
}

int percentOf(const std::shared_ptr<hap::Characteristic>& c) {
    const auto v = c->value();
    return std::holds_alternative<std::uint8_t>(v) ? std::get<std::uint8_t>(v) : -1;
}

std::optional<bool> isOn(const std::shared_ptr<hap::Switch>& s) {
    const auto v = s->on->value();
    if (!std::holds_alternative<bool>(v)) return std::nullopt;
    return std::get<bool>(v);
}

bool isSetupCodeForm(const QString& code) {
    return code.size() == 10 && code[3] == u'-' && code[6] == u'-' &&
           std::all_of(code.begin(), code.end(), [](QChar c) { return c.isDigit() || c == u'-'; });
}

// A controller connected to the stand-in desk, with presets 1 (78.1 cm) and
// 2 (100.0 cm, named "Stand"), and a bridge over it.
class BridgeTest : public ::testing::Test {
protected:
    BridgeTest() {
        env.defaults->set("presetHeights", QVariantMap{{"2", 100.0}, {"1", 78.1}});
        env.defaults->set("presetNames", QVariantMap{{"2", QStringLiteral("Stand")}});
    }
    ~BridgeTest() override {
        bridge.reset();
        if (controller) controller->disconnectSync();
        controller.reset();
        drain();
    }
    DeskController& connected(double heightMm = 720) {
        env.library.script([&](auto& s) { s.heightMm = heightMm; });
        env.defaults->set("lastConnectedDeviceUUID", QStringLiteral("AA:00"));
        controller = std::make_unique<DeskController>(*env.defaults, *env.bridgeSettings);
        EXPECT_TRUE(spinUntil([&] {
            return controller->connectionState() == ConnectionState::connected &&
                   controller->standSecs() == 100;
        }));
        return *controller;
    }
    HomeKitBridge& running(double heightMm = 720) {
        DeskController& c = connected(heightMm);
        bridge = std::make_unique<HomeKitBridge>(*env.defaults, env.dir.filePath("homekit.json"));
        bridge->start(c);
        EXPECT_TRUE(bridge->isRunning());
        return *bridge;
    }
    // A height report from the desk, applied once the controller posted it.
    void report(double mm) {
        int posts = 0;
        auto observation = platform::NotificationCenter::shared().observe(
            orvane::kDeskHeightChanged, [&] { ++posts; });
        env.library.emitHeight(mm);
        EXPECT_TRUE(spinUntil([&] { return posts > 0; }));
    }

    Environment env;
    std::unique_ptr<DeskController> controller;
    std::unique_ptr<HomeKitBridge> bridge;
};

}  // namespace

TEST(HomeKitPercent, HeightsAndPercentages) {
    const std::pair<double, int> heights[] = {{61, 0},    {62, 0},      {63, 1},
                                              {100, 58},  {126.99, 99}, {127, 100},
                                              {130, 100}, {94.5, 50},   {std::nan(""), 0}};
    for (const auto& [cm, percent] : heights)
        EXPECT_EQ(HomeKitBridge::percentForHeightCm(cm), percent) << cm;
    const std::pair<int, double> percents[] = {{0, 62}, {50, 94.5}, {100, 127}, {150, 127}};
    for (const auto& [percent, cm] : percents)
        EXPECT_DOUBLE_EQ(HomeKitBridge::heightCmForPercent(percent), cm) << percent;
}

TEST(HomeKitSetupCode, ForbiddenCodesAreNeverDrawn) {
    for (const char* code : {"000-00-000", "111-11-111", "999-99-999", "123-45-678", "876-54-321"})
        EXPECT_TRUE(HomeKitBridge::isForbiddenSetupCode(QString::fromLatin1(code))) << code;
    for (const char* code : {"031-45-154", "123-45-679", "111-11-112"})
        EXPECT_FALSE(HomeKitBridge::isForbiddenSetupCode(QString::fromLatin1(code))) << code;
    for (int i = 0; i < 200; ++i) {
        const QString code = HomeKitBridge::generateSetupCode();
        EXPECT_TRUE(isSetupCodeForm(code)) << code.toStdString();
        EXPECT_FALSE(HomeKitBridge::isForbiddenSetupCode(code));
    }
}

TEST(GnomeKeyring, SetupCodeIsDrawnOnceAndKeptInItsOwnItem) {
    forgetKeychainCode();
    Settings first;
    const HomeKitBridge drawn(*first.defaults);
    const QString code = drawn.setupCode();
    EXPECT_TRUE(isSetupCodeForm(code));
    EXPECT_EQ(keychainCode(), code);
    EXPECT_FALSE(drawn.setupCodeStoreFailed());
    Settings second;
    EXPECT_EQ(HomeKitBridge(*second.defaults).setupCode(), code);
    EXPECT_FALSE(second.defaults->string("homekitSetupCode"));
}

TEST(GnomeKeyring, SetupCodeMovesFromTheDefaultsIntoTheKeychain) {
    forgetKeychainCode();
    Settings settings;
    settings.defaults->set("homekitSetupCode", QStringLiteral("518-08-582"));
    const HomeKitBridge migrated(*settings.defaults);
    EXPECT_EQ(migrated.setupCode(), QStringLiteral("518-08-582"));
    EXPECT_FALSE(migrated.setupCodeStoreFailed());
    EXPECT_EQ(keychainCode(), QStringLiteral("518-08-582"));
    EXPECT_FALSE(settings.defaults->string("homekitSetupCode"));
}

TEST(BrokenKeychain, DrawnCodeServesTheProcessAndTheDefaultsKeepTheirs) {
    Settings settings;
    const HomeKitBridge drawn(*settings.defaults);
    EXPECT_TRUE(isSetupCodeForm(drawn.setupCode()));
    EXPECT_TRUE(drawn.setupCodeStoreFailed());
    EXPECT_FALSE(keychainCode());
    settings.defaults->set("homekitSetupCode", QStringLiteral("518-08-582"));
    const HomeKitBridge migrating(*settings.defaults);
    EXPECT_EQ(migrating.setupCode(), QStringLiteral("518-08-582"));
    EXPECT_TRUE(migrating.setupCodeStoreFailed());
    EXPECT_EQ(settings.defaults->string("homekitSetupCode"), QStringLiteral("518-08-582"));
}

TEST_F(BridgeTest, StartBuildsTheCoveringAndOneSwitchPerPresetInOrder) {
    PrintedLines lines;
    HomeKitBridge& b = running();
    EXPECT_EQ(lines.starting("[HomeKitBridge]"), QStringList{"[HomeKitBridge] running"});
    for (const QString& line : lines.all()) EXPECT_FALSE(line.contains(b.setupCode()));
    EXPECT_NE(b.port(), 0);

    const auto covering = b.windowCovering();
    ASSERT_TRUE(covering);
    EXPECT_EQ(covering->information().serialNumber, "AA:00");
    EXPECT_EQ(covering->information().model, "Jiecang FE60");
    EXPECT_EQ(percentOf(covering->currentPosition), 15);  // 72.0 cm
    EXPECT_EQ(percentOf(covering->targetPosition), 15);
    EXPECT_EQ(percentOf(covering->positionState), 2);
    std::vector<std::pair<qint64, std::string>> switches;
    for (const auto& [id, s] : b.presetSwitches()) switches.emplace_back(id, s->information().name);
    EXPECT_EQ(switches,
              (std::vector<std::pair<qint64, std::string>>{{1, "Preset 1"}, {2, "Stand"}}));
    EXPECT_EQ(b.presetSwitches().at(1)->information().serialNumber, "ORVANE-PRESET-1");

    // A second start while running changes nothing.
    const auto port = b.port();
    b.start(*controller);
    EXPECT_EQ(b.port(), port);
    EXPECT_EQ(b.windowCovering(), covering);
}

TEST_F(BridgeTest, TargetWritesMoveTheDeskAndTheTargetWaitsForIt) {
    HomeKitBridge& b = running();
    const auto covering = b.windowCovering();

    b.handleTargetPositionWrite(15);  // where the desk is
    b.handleTargetPositionWrite(16);  // 72.4 cm, less than 1 cm away
    drain();
    EXPECT_EQ(env.library.count("yaasa_wait_for_height"), 0u);
    EXPECT_EQ(percentOf(covering->targetPosition), 15);

    covering->targetPosition->setValue(std::uint8_t{50});  // as the controller's write left it
    b.handleTargetPositionWrite(50);
    ASSERT_TRUE(env.library.waitForCall("yaasa_wait_for_height", 1, 5s));
    EXPECT_EQ(env.library.calls("yaasa_wait_for_height").back().numbers[1], 945);
    report(800);
    EXPECT_EQ(percentOf(covering->currentPosition), 27);
    EXPECT_EQ(percentOf(covering->targetPosition), 50);
    report(941);  // arrived: the target follows the desk again
    EXPECT_EQ(percentOf(covering->targetPosition), 49);
}

TEST_F(BridgeTest, SwitchWritesFollowTheDesksPreset) {
    HomeKitBridge& b = running(781);  // at preset 1
    const auto& switches = b.presetSwitches();
    EXPECT_EQ(isOn(switches.at(1)), true);
    EXPECT_EQ(isOn(switches.at(2)), false);

    b.handleSwitchWrite(true, 1);   // already there
    b.handleSwitchWrite(false, 2);  // not there anyway
    drain();
    EXPECT_EQ(env.library.count("yaasa_wait_for_preset"), 0u);

    switches.at(1)->on->setValue(false);  // as the controller's write left it
    b.handleSwitchWrite(false, 1);
    EXPECT_EQ(isOn(switches.at(1)), true);

    switches.at(2)->on->setValue(true);
    b.handleSwitchWrite(true, 2);
    EXPECT_EQ(isOn(switches.at(2)), false);  // drops back at once
    ASSERT_TRUE(env.library.waitForCall("yaasa_wait_for_preset", 1, 5s));
    report(1000);
    EXPECT_TRUE(spinUntil([&] { return isOn(switches.at(2)) == true; }));
    EXPECT_EQ(isOn(switches.at(1)), false);
}

TEST_F(BridgeTest, PresetChangesRestartTheServerWithOneObserverEach) {
    PrintedLines lines;
    HomeKitBridge& b = running();
    int posts = 0;
    auto observation = platform::NotificationCenter::shared().observe(orvane::kDeskPresetsChanged,
                                                                      [&] { ++posts; });
    controller->setPresetName(QStringLiteral("Sit"), 1);
    EXPECT_EQ(b.presetSwitches().at(1)->information().name, "Sit");
    controller->forgetPreset(2);
    // One start, then one rebuild per post.
    EXPECT_GE(posts, 2);
    EXPECT_EQ(lines.count("[HomeKitBridge] running"), 1 + posts);
    EXPECT_EQ(b.presetSwitches().size(), 1u);
    EXPECT_TRUE(b.isRunning());
}

TEST_F(BridgeTest, StopDropsTheModelAndIgnoresLaterReports) {
    HomeKitBridge& b = running();
    const auto covering = b.windowCovering();
    b.stop();
    EXPECT_FALSE(b.isRunning());
    EXPECT_FALSE(b.windowCovering());
    EXPECT_TRUE(b.presetSwitches().empty());
    report(900);
    EXPECT_EQ(percentOf(covering->currentPosition), 15);
    b.rebuildIfRunning();
    EXPECT_FALSE(b.isRunning());
    b.start(*controller);  // the same setup code, a new model
    EXPECT_TRUE(b.isRunning());
    EXPECT_NE(b.windowCovering(), covering);
    EXPECT_EQ(percentOf(b.windowCovering()->currentPosition), 43);  // 90.0 cm
}

TEST_F(BridgeTest, FailedStartIsReportedAndRetriedByTheNextStart) {
    DeskController& c = connected();
    PrintedLines lines;
    const QString folder = env.dir.filePath("missing");
    HomeKitBridge b(*env.defaults, folder + "/homekit.json");
    b.start(c);
    EXPECT_FALSE(b.isRunning());
    ASSERT_EQ(lines.starting("[HomeKitBridge]").size(), 1);
    EXPECT_TRUE(lines.starting("[HomeKitBridge]")[0].startsWith(
        "[HomeKitBridge] start failed: pairing store: create " + folder));
    EXPECT_TRUE(b.windowCovering());  // stays until the next build
    report(900);
    EXPECT_EQ(percentOf(b.windowCovering()->currentPosition), 15);  // no observers

    QDir().mkpath(folder);
    b.start(c);
    EXPECT_TRUE(b.isRunning());
}
