// The HomeKit bridge over the desk controller and the scripted stand-in of
// libhelmor, seen the way a HomeKit controller sees it: through the real hap
// server, over its socket, by a controller whose pairing the test wrote into
// the bridge's store. Runs in a private session with gnome-keyring, or with a
// broken Secret Service for the BrokenKeychain cases.

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <map>

#include "FakeEnvironment.h"
#include "HapController.h"
#include "core/DeskController.h"
#include "platform/Keychain.h"
#include "platform/NotificationCenter.h"
#include "remote/homekit/HomeKitBridge.h"

using namespace testsupport;
using haptest::HapController;
using nlohmann::json;
using orvane::ConnectionState;
using orvane::DeskController;
using orvane::HomeKitBridge;
using orvane::SetupCodeKeychain;

namespace {

// Reads the setup code straight from the keychain item the bridge uses, so tests can compare it
// with what the bridge reports; nullopt when the item is missing.
std::optional<QString> keychainCode() {
    const auto data =
        platform::Keychain::load(SetupCodeKeychain::service(), SetupCodeKeychain::account());
    if (!data) return std::nullopt;
    return QString::fromUtf8(*data);
}

// Removes that item so that a test starts with no stored code.
void forgetKeychainCode() {
    platform::Keychain::remove(SetupCodeKeychain::service(), SetupCodeKeychain::account());
}

// Checks the DDD-DD-DDD shape: ten characters, dashes at index 3 and 6, and every character a
// digit or a dash.
bool isSetupCodeForm(const QString& code) {
    return code.size() == 10 && code[3] == u'-' && code[6] == u'-' &&
           std::all_of(code.begin(), code.end(), [](QChar c) { return c.isDigit() || c == u'-'; });
}

// A characteristic as the controller addresses it.
struct Address {
    std::uint64_t aid = 0, iid = 0;
    // The id form used by /characteristics?id=; for example, aid 1 and iid 10 give "1.10".
    std::string id() const { return std::to_string(aid) + "." + std::to_string(iid); }
};

struct Accessory {
    std::string name, serial, model;
};

// What GET /accessories shows of the bridge: the covering, then the switches
// in the order they are served.
struct Served {
    Accessory covering;
    Address currentPosition, targetPosition, positionState;
    std::vector<Accessory> switches;
    std::vector<Address> switchOn;
};

// Walks every accessory of the /accessories answer. An accessory's kind is its last service type
// other than 3E, and only the characteristics of 3E services fill in the name (23), serial (30)
// and model (21).
Served parseAccessories(const json& doc) {
    Served served;
    for (const auto& accessory : doc.at("accessories")) {
        const auto aid = accessory.at("aid").get<std::uint64_t>();
        Accessory information;
        std::map<std::string, Address> characteristics;
        std::string kind;
        for (const auto& service : accessory.at("services")) {
            const auto type = service.at("type").get<std::string>();
            if (type != "3E") kind = type;
            for (const auto& c : service.at("characteristics")) {
                const auto ctype = c.at("type").get<std::string>();
                // Every characteristic is indexed by its type within the accessory, so a later
                // service with the same characteristic type overwrites the earlier address.
                characteristics[ctype] = {aid, c.at("iid").get<std::uint64_t>()};
                if (type != "3E") continue;
                if (ctype == "23") information.name = c.at("value").get<std::string>();
                if (ctype == "30") information.serial = c.at("value").get<std::string>();
                if (ctype == "21") information.model = c.at("value").get<std::string>();
            }
        }
        // An 8C accessory becomes the covering and a 49 accessory a switch; other kinds are
        // skipped. operator[] on a type that is missing yields a zero Address rather than failing.
        if (kind == "8C") {
            served.covering = information;
            served.currentPosition = characteristics["6D"];
            served.targetPosition = characteristics["7C"];
            served.positionState = characteristics["72"];
        } else if (kind == "49") {
            served.switches.push_back(information);
            // switchOn stays parallel to switches, so the address for switch i is switchOn[i].
            served.switchOn.push_back(characteristics["25"]);
        }
    }
    return served;
}

// A controller connected to the stand-in desk, with presets 1 (78.1 cm) and
// 2 (100.0 cm, named "Stand"), a bridge over it and a HomeKit controller paired
// with the bridge.
class BridgeTest : public ::testing::Test {
protected:
    BridgeTest() {
        // The presets go into the defaults before any DeskController exists, so the controller
        // that connected() makes starts with them.
        env.defaults->set("presetHeights", QVariantMap{{"2", 100.0}, {"1", 78.1}});
        env.defaults->set("presetNames", QVariantMap{{"2", QStringLiteral("Stand")}});
    }
    ~BridgeTest() override {
        // Torn down from the outside in: the HomeKit session, then the bridge, then the controller
        // it was started over, which disconnects synchronously. drain() runs last.
        home.reset();
        bridge.reset();
        if (controller) controller->disconnectSync();
        controller.reset();
        drain();
    }
    DeskController& connected(double heightMm = 720) {
        env.library.script([&](auto& s) { s.heightMm = heightMm; });
        env.defaults->set("lastConnectedDeviceUUID", QStringLiteral("AA:00"));
        controller = std::make_unique<DeskController>(*env.defaults, *env.bridgeSettings);
        // Being connected is not enough; standSecs() reaching 100 is also awaited before the
        // controller is handed out.
        EXPECT_TRUE(spinUntil([&] {
            return controller->connectionState() == ConnectionState::connected &&
                   controller->standSecs() == 100;
        }));
        return *controller;
    }
    // The bridge on a store in `folder` (which must exist for the pairing to be
    // written into it).
    HomeKitBridge& bridgeIn(const QString& folder) {
        const QString store = folder + "/homekit.json";
        // Without the folder the pairing cannot be written, so no HomeKit controller is made and
        // home is left as it was. The bridge is still created on that store path.
        if (QFileInfo::exists(folder)) home = std::make_unique<HapController>(store.toStdString());
        bridge = std::make_unique<HomeKitBridge>(*env.defaults, store);
        return *bridge;
    }
    // Connects the desk, starts the bridge in the temporary folder, then connects the HomeKit
    // controller and reads the served accessories.
    HomeKitBridge& running(double heightMm = 720) {
        DeskController& c = connected(heightMm);
        bridgeIn(env.dir.path()).start(c);
        EXPECT_TRUE(reconnect());
        return *bridge;
    }
    // The port the bridge listens on: the one the test did not have before.
    std::optional<std::uint16_t> bridgePort() const { return haptest::newListeningPort(before); }
    // Connects the controller to the bridge as served now and reads its accessories.
    bool reconnect() {
        // Fails without a new port, without a HomeKit controller, or when pair-verify fails.
        // served is replaced only by a 200 answer.
        const auto port = bridgePort();
        if (!port || !home || !home->connect(*port)) return false;
        const auto answer = home->get("/accessories");
        EXPECT_EQ(answer.status, 200);
        if (answer.status != 200) return false;
        served = parseAccessories(answer.body);
        return true;
    }
    json read(const Address& c) {
        const auto answer = home->get("/characteristics?id=" + c.id());
        EXPECT_EQ(answer.status, 200) << c.id();
        if (answer.status != 200) return nullptr;
        // The value of the first characteristic in the answer. A non-200 status gives null, which
        // percent() turns into -1 and isOn() into nullopt.
        return answer.body.at("characteristics").at(0).at("value");
    }
    int percent(const Address& c) {
        const json v = read(c);
        // Only unsigned numbers count, so a missing or non-numeric value reads as -1 and never
        // matches an expected percentage.
        return v.is_number_unsigned() ? v.get<int>() : -1;
    }
    std::optional<bool> isOn(std::size_t switchIndex) {
        const json v = read(served.switchOn.at(switchIndex));
        if (!v.is_boolean()) return std::nullopt;
        return v.get<bool>();
    }
    // A controller's write; the bridge handles it on the main thread later.
    void write(const Address& c, const json& value) {
        // The body carries one write, {"characteristics":[{aid, iid, value}]}, and 204 is the only
        // status accepted.
        const json write = {{"aid", c.aid}, {"iid", c.iid}, {"value", value}};
        const json body = {{"characteristics", json::array({write})}};
        EXPECT_EQ(home->put("/characteristics", body).status, 204) << c.id() << " = " << value;
    }
    void writeSwitch(std::size_t switchIndex, bool on) {
        write(served.switchOn.at(switchIndex), on);
    }
    // A height report from the desk, applied once the controller posted it.
    void report(double mm) {
        // Observing before emitting makes sure the post for this height is counted; spinUntil runs
        // the event loop until the controller has posted it.
        int posts = 0;
        auto observation = platform::NotificationCenter::shared().observe(
            orvane::kDeskHeightChanged, [&] { ++posts; });
        env.library.emitHeight(mm);
        EXPECT_TRUE(spinUntil([&] { return posts > 0; }));
    }

    Environment env;
    // Declared after env, so the ports are taken once the environment exists and before any bridge
    // listens. bridgePort() then finds the bridge as the only new port.
    const std::set<std::uint16_t> before = haptest::listeningPorts();
    std::unique_ptr<DeskController> controller;
    std::unique_ptr<HapController> home;
    std::unique_ptr<HomeKitBridge> bridge;
    Served served;
};

}  // namespace

// The expected values pin a linear scale from 62 cm (0) to 127 cm (100) that rounds down and
// clamps. 100 cm is 38/65 of the range, 58.46, so 58; 126.99 cm gives 99.98, so 99; NaN gives 0.
// The inverse also clamps, so 150 percent gives 127 cm.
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

// Each listed code must be refused. Each of 200 drawn codes must have the right shape and must not
// be refused.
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

// With no stored item, the first bridge draws a code and stores it in the keychain. A second
// bridge on fresh settings reads the same code back and writes nothing into the defaults.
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

// A code found under homekitSetupCode in the defaults is kept as the setup code, written to the
// keychain and removed from the defaults.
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

// Runs against a broken Secret Service. Storing fails, so the drawn code lives only in this
// process and setupCodeStoreFailed() reports it. A code in the defaults is used and, since it
// could not move, stays there.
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
    // Exactly one bridge line, the running one, and no printed line may contain the setup code.
    EXPECT_EQ(lines.starting("[HomeKitBridge]"), QStringList{"[HomeKitBridge] running"});
    for (const QString& line : lines.all()) EXPECT_FALSE(line.contains(b.setupCode()));
    const auto port = bridgePort();
    ASSERT_TRUE(port);

    EXPECT_EQ(served.covering.serial, "AA:00");
    EXPECT_EQ(served.covering.model, "Jiecang FE60");
    // (72 - 62) / 65 = 15.38 percent, read as 15.
    EXPECT_EQ(percent(served.currentPosition), 15);  // 72.0 cm
    EXPECT_EQ(percent(served.targetPosition), 15);
    // positionState is read through percent() as well, since that only needs an unsigned number.
    EXPECT_EQ(percent(served.positionState), 2);
    std::vector<std::pair<std::string, std::string>> switches;
    for (const auto& s : served.switches) switches.emplace_back(s.serial, s.name);
    // Switch serials follow the preset numbers. Names come from presetNames, with "Preset N" for a
    // preset without one.
    EXPECT_EQ(switches, (std::vector<std::pair<std::string, std::string>>{
                            {"ORVANE-PRESET-1", "Preset 1"}, {"ORVANE-PRESET-2", "Stand"}}));

    // A second start while running changes nothing: the same server goes on
    // serving the open session.
    b.start(*controller);
    // The same port and still one running line: the second start neither rebuilt nor restarted the
    // server, and the open session still answers.
    EXPECT_EQ(bridgePort(), port);
    EXPECT_EQ(lines.count("[HomeKitBridge] running"), 1);
    EXPECT_EQ(home->get("/accessories").status, 200);
}

TEST_F(BridgeTest, TargetWritesMoveTheDeskAndTheTargetWaitsForIt) {
    running();
    write(served.targetPosition, 15);  // where the desk is
    write(served.targetPosition, 16);  // 72.4 cm, less than 1 cm away: the target goes back
    EXPECT_TRUE(spinUntil([&] { return percent(served.targetPosition) == 15; }));
    drain();
    // After the queued work has run, neither small write has reached the library's height wait.
    EXPECT_EQ(env.library.count("yaasa_wait_for_height"), 0u);
    EXPECT_EQ(percent(served.targetPosition), 15);

    write(served.targetPosition, 50);
    ASSERT_TRUE(spinUntil([&] { return env.library.count("yaasa_wait_for_height") > 0; }, 10s));
    // 50 percent is 62 + 32.5 = 94.5 cm, passed to the library as 945 in its second number
    // argument.
    EXPECT_EQ(env.library.calls("yaasa_wait_for_height").back().numbers[1], 945);
    report(800);
    // 800 mm is 80.0 cm: 18/65 = 27.7, so 27, while the target keeps its 50 during the move.
    EXPECT_EQ(percent(served.currentPosition), 27);
    EXPECT_EQ(percent(served.targetPosition), 50);
    report(941);  // arrived: the target follows the desk again
    // 94.1 cm gives 32.1/65 = 49.4, so 49: once the desk has arrived, the target shows the desk's
    // percentage rather than the written 50.
    EXPECT_EQ(percent(served.targetPosition), 49);
}

TEST_F(BridgeTest, SwitchWritesFollowTheDesksPreset) {
    running(781);  // at preset 1
    // 781 mm matches preset 1's 78.1 cm, so only switch 0 is on.
    EXPECT_EQ(isOn(0), true);
    EXPECT_EQ(isOn(1), false);

    writeSwitch(0, true);   // already there
    writeSwitch(1, false);  // not there anyway
    writeSwitch(0, false);  // the desk stays at preset 1: the switch turns back on
    EXPECT_TRUE(spinUntil([&] { return isOn(0) == true; }));
    drain();
    // None of the three writes above started a preset move.
    EXPECT_EQ(env.library.count("yaasa_wait_for_preset"), 0u);

    writeSwitch(1, true);
    EXPECT_TRUE(spinUntil([&] { return isOn(1) == false; }));  // drops back at once
    ASSERT_TRUE(spinUntil([&] { return env.library.count("yaasa_wait_for_preset") > 0; }, 10s));
    // 1000 mm is preset 2's 100.0 cm, so switch 1 turns on and switch 0 stays off.
    report(1000);
    EXPECT_TRUE(spinUntil([&] { return isOn(1) == true; }));
    EXPECT_EQ(isOn(0), false);
}

TEST_F(BridgeTest, PresetChangesRestartTheServerWithOneObserverEach) {
    PrintedLines lines;
    running();
    int posts = 0;
    // Counts kDeskPresetsChanged posts; the test expects each of them to restart the bridge.
    auto observation = platform::NotificationCenter::shared().observe(orvane::kDeskPresetsChanged,
                                                                      [&] { ++posts; });
    controller->setPresetName(QStringLiteral("Sit"), 1);
    ASSERT_TRUE(reconnect());
    ASSERT_EQ(served.switches.size(), 2u);
    EXPECT_EQ(served.switches[0].name, "Sit");
    // Forgetting preset 2 posts again, so posts counts both this and the rename.
    controller->forgetPreset(2);
    // One start, then one rebuild per post.
    EXPECT_GE(posts, 2);
    // One running line for the first start, plus one for each post.
    EXPECT_EQ(lines.count("[HomeKitBridge] running"), 1 + posts);
    ASSERT_TRUE(reconnect());
    // Only preset 1 is still served after preset 2 is forgotten.
    ASSERT_EQ(served.switches.size(), 1u);
    EXPECT_EQ(served.switches[0].serial, "ORVANE-PRESET-1");
}

TEST_F(BridgeTest, StopDropsTheModelAndIgnoresLaterReports) {
    PrintedLines lines;
    HomeKitBridge& b = running();
    b.stop();
    // Stopping closes the listening socket, so no new port is left.
    EXPECT_FALSE(bridgePort());
    EXPECT_EQ(home->get("/accessories").status, 0);  // the session ended with the server
    // Neither a report after stop nor rebuildIfRunning() may start the server again, so the
    // running line count stays at one.
    report(900);
    b.rebuildIfRunning();
    EXPECT_FALSE(bridgePort());
    EXPECT_EQ(lines.count("[HomeKitBridge] running"), 1);
    b.start(*controller);  // the same setup code, a new model
    ASSERT_TRUE(reconnect());
    // The restarted bridge builds its model from the desk as it is now: 900 mm gives 28/65 = 43.08
    // percent, so 43.
    EXPECT_EQ(percent(served.currentPosition), 43);  // 90.0 cm
}

TEST_F(BridgeTest, FailedStartIsReportedAndRetriedByTheNextStart) {
    DeskController& c = connected();
    PrintedLines lines;
    const QString folder = env.dir.filePath("missing");
    // The folder does not exist, so bridgeIn makes no HomeKit controller and the store cannot be
    // created. start fails with one printed line that names the folder.
    HomeKitBridge& b = bridgeIn(folder);
    b.start(c);
    EXPECT_FALSE(bridgePort());
    ASSERT_EQ(lines.starting("[HomeKitBridge]").size(), 1);
    EXPECT_TRUE(lines.starting("[HomeKitBridge]")[0].startsWith(
        "[HomeKitBridge] start failed: pairing store: create " + folder));
    // A height report between the failed start and the next one, which the newly built model must
    // reflect.
    report(900);

    QDir().mkpath(folder);
    // Once the folder exists, the pairing is written and the same bridge object is started again.
    home = std::make_unique<HapController>((folder + "/homekit.json").toStdString());
    b.start(c);
    ASSERT_TRUE(reconnect());
    EXPECT_EQ(percent(served.currentPosition), 43);  // built anew at 90.0 cm
}
