// Bridge discovery through a real avahi-daemon in a private network namespace
// (tests/support/with-avahi-netns.sh): simulated bridges listen on the namespace's
// loopback and are announced with avahi-publish as a bridge announces itself. Each
// case runs in a namespace of its own, so no announcement outlives its case.
#include <QComboBox>
#include <QLineEdit>
#include <QProcess>
#include <QTest>
#include <memory>

#include "SettingsTestSupport.h"

using namespace testsupport;
using orvane::DeskBackend;
using orvane::NetworkBridgeSettings;

namespace {

constexpr auto kAnnounced = 20s;  // publishing takes the daemon about a second

// A program that runs while the object lives.
class Running {
public:
    Running(const QString& program, const QStringList& arguments) {
        process_.setProgram(program);
        process_.setArguments(arguments);
        process_.start();
        EXPECT_TRUE(process_.waitForStarted()) << program.toStdString();
    }
    ~Running() {
        process_.terminate();  // avahi-publish withdraws its service
        if (!process_.waitForFinished(5000)) process_.kill();
        process_.waitForFinished();
    }
    QProcess& process() { return process_; }

private:
    QProcess process_;
};

// A simulated bridge holding one desk, announced as "tolvek on <name>".
class Bridge {
public:
    static constexpr const char* kKey = "bridge-key";

    Bridge(const QString& name, const QString& version = {})
        : server_(QStringLiteral(DESKSIM_BRIDGE),
                  {"--port", "0", "--api-key", kKey, "--held", "C0:FF:EE:00:00:01=Desk"}) {
        QProcess& server = server_.process();
        while (!server.canReadLine() && server.waitForReadyRead(10000)) {
        }
        port_ = server.readLine().trimmed().toUShort();
        EXPECT_NE(port_, 0) << "the simulated bridge did not start";
        announcement_ = announce(name, port_, version);
    }

    // An announcement only, of a bridge that does not answer.
    static std::unique_ptr<Running> announce(const QString& name, quint16 port,
                                             const QString& version = {}) {
        QStringList txt{"api=/openapi.json"};
        if (!version.isEmpty()) txt.append("version=" + version);
        return std::make_unique<Running>(
            "avahi-publish",
            QStringList{"-s", "tolvek on " + name, "_http._tcp", QString::number(port)} + txt);
    }

    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }

private:
    Running server_;
    quint16 port_ = 0;
    std::unique_ptr<Running> announcement_;
};

QStringList ids(const NetworkBridgeSettings& settings) {
    QStringList result;
    for (const tolvek::DiscoveredBridge& bridge : settings.discoveredBridges())
        result.append(bridge.id);
    return result;
}

class SettingsDiscoveryTest : public SettingsFixture {
protected:
    NetworkBridgeSettings& bridge() { return *env.bridgeSettings; }
    bool listed(qsizetype count) {
        return spinUntil([&] { return bridge().discoveredBridges().size() == count; }, kAnnounced);
    }
};

TEST_F(SettingsDiscoveryTest, EmptyURLTakesTheFirstBridgeOfTheList) {
    // While a URL is typed, the list only follows the network.
    bridge().setBridgeURL("http://typed.example:8088");
    Bridge beta("beta");
    Bridge alpha("alpha", "1.2.3");
    bridge().startDiscovery();
    ASSERT_TRUE(listed(2));
    EXPECT_EQ(ids(bridge()), QStringList({"tolvek on alpha", "tolvek on beta"}));
    EXPECT_EQ(bridge().bridgeURL(), "http://typed.example:8088");

    // With the URL emptied, the next list's first bridge is taken, not the newest one.
    bridge().setBridgeURL("");
    Bridge gamma("gamma");
    ASSERT_TRUE(spinUntil([&] { return !bridge().bridgeURL().isEmpty(); }, kAnnounced));
    EXPECT_EQ(bridge().bridgeURL(), alpha.url());
    EXPECT_EQ(env.defaults->string("bridge.url"), alpha.url());
    EXPECT_EQ(bridge().testResult(), std::nullopt);

    bridge().setApiKey(Bridge::kKey);
    await(bridge().test());
    EXPECT_EQ(bridge().testResult(),
              "OK: client Simulated client, bridge 0.9.0-desksim, 1 bridged device(s)");
}

TEST_F(SettingsDiscoveryTest, FailedAutomaticChoiceIsTriedAgainWithTheNextList) {
    // Nothing listens behind this announcement: its resolution fails.
    auto dead = Bridge::announce("dead", 9);
    bridge().startDiscovery();
    ASSERT_TRUE(spinUntil([&] { return bridge().testResult().has_value(); }, kAnnounced));
    EXPECT_TRUE(bridge().testFailed());
    EXPECT_TRUE(bridge().testResult()->startsWith("Could not resolve dead: "))
        << bridge().testResult()->toStdString();
    EXPECT_EQ(bridge().bridgeURL(), "");

    Bridge alpha("alpha");
    ASSERT_TRUE(spinUntil([&] { return !bridge().bridgeURL().isEmpty(); }, kAnnounced));
    EXPECT_EQ(bridge().bridgeURL(), alpha.url());
    // A successful resolution leaves the earlier failure shown.
    EXPECT_TRUE(bridge().testFailed());
    EXPECT_TRUE(bridge().testResult()->startsWith("Could not resolve dead: "));
}

TEST_F(SettingsDiscoveryTest, StoppingEndsTheBrowseAndKeepsTheList) {
    bridge().setBridgeURL("http://typed.example:8088");
    auto first = Bridge::announce("first", 9);
    bridge().startDiscovery();
    ASSERT_TRUE(listed(1));
    bridge().stopDiscovery();
    EXPECT_FALSE(bridge().isDiscoveryHeld());

    auto second = Bridge::announce("second", 9);
    spinFor(3s);  // a browse still running would list it by now
    EXPECT_EQ(ids(bridge()), QStringList({"tolvek on first"}));

    bridge().startDiscovery();
    ASSERT_TRUE(listed(2));
}

TEST_F(SettingsDiscoveryTest, FoundPickerTakesTheChosenBridge) {
    env.bridgeSettings->setBackend(DeskBackend::networkBridge);
    env.bridgeSettings->setBridgeURL("http://typed.example:8088");
    orvane::NetworkBridgeSection& section =
        *named<orvane::NetworkBridgeSection>(open(), "bridgeSection");
    EXPECT_FALSE(named<QWidget>(section, "foundRow")->isVisible());

    Bridge alpha("alpha", "1.2.3");
    Bridge beta("beta");
    ASSERT_TRUE(listed(2));
    QComboBox* picker = named<QComboBox>(section, "foundPicker");
    ASSERT_TRUE(named<QWidget>(section, "foundRow")->isVisible());
    QStringList items;
    for (int i = 0; i < picker->count(); ++i) items.append(picker->itemText(i));
    EXPECT_EQ(items, QStringList({"Choose a bridge…", "alpha (1.2.3)", "beta ()"}));
    EXPECT_EQ(picker->currentIndex(), 0);

    picker->setFocus();
    QTest::keyClick(picker, Qt::Key_End);  // picks the last bridge
    EXPECT_EQ(picker->currentText(), "Choose a bridge…");
    ASSERT_TRUE(spinUntil([&] { return bridge().bridgeURL() == beta.url(); }, 10s));
    EXPECT_EQ(named<QLineEdit>(section, "urlField")->text(), beta.url());
}

}  // namespace
