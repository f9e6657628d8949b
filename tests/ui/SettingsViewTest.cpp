// The settings window's sections over private settings and the stand-in library.
// Runs in a private session with gnome-keyring and a simulated bridge
// (DESKSIM_BRIDGE_URL, DESKSIM_BRIDGE_KEY) for the bridge section's test button.
#include <QCheckBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include "SettingsTestSupport.h"
#include "remote/homekit/HomeKitBridge.h"
#include "ui/ViewStyle.h"

using namespace testsupport;
using orvane::BridgeKeychain;
using orvane::ConnectionState;
using orvane::DeskBackend;
using orvane::NetworkBridgeSection;
using orvane::PresetRow;
using orvane::SettingsView;
using orvane::SettingsWindow;
using orvane::UnitSystem;

namespace {

// qEnvironmentVariable gives an empty string for a variable that isn't set.
QString environment(const char* name) {
    return qEnvironmentVariable(name);
}

// Collects preset IDs in the order the view lays out its rows, so order is checked as well as
// contents.
QList<qint64> presetIds(const SettingsView& view) {
    QList<qint64> ids;
    for (const PresetRow* row : listRows<PresetRow>(view, "presetRow")) ids.append(row->presetID());
    return ids;
}

// Each test arranges the defaults it needs, then builds the view through open().
class SettingsViewTest : public SettingsFixture {};

TEST_F(SettingsViewTest, OpeningShowsTheSectionsAndReconnectsNothing) {
    // Chosen before open(), so the view starts on the bridge and must not count that as a change.
    env.bridgeSettings->setBackend(DeskBackend::networkBridge);
    SettingsView& view = open();
    QStringList titles;
    for (const QGroupBox* section : view.findChildren<QGroupBox*>())
        titles.append(section->title());
    // The seven section titles, in the order the view holds them.
    EXPECT_EQ(titles, QStringList({"Desk Connection", "Units", "HTTP Server", "HomeKit", "Presets",
                                   "API Clients", "Connection"}));
    EXPECT_EQ(view.size(), QSize(500, 660));
    EXPECT_TRUE(backendButton(view, DeskBackend::networkBridge)->isChecked());
    EXPECT_TRUE(named<NetworkBridgeSection>(view, "bridgeSection")->isVisible());
    // With the bridge backend chosen and the window shown, the view holds bridge discovery.
    EXPECT_TRUE(env.bridgeSettings->isDiscoveryHeld());
    EXPECT_TRUE(unitButton(view, UnitSystem::metric)->isChecked());
    EXPECT_TRUE(named<QLabel>(view, "clientsHint")->isVisible());
    EXPECT_TRUE(listRows<orvane::ClientRow>(view, "clientRow").isEmpty());
    // Lets queued events run, so a backend change posted late by opening would still be counted.
    spinFor(50ms);
    EXPECT_EQ(backendChangedCalls(), 0);
}

TEST_F(SettingsViewTest, EveryRealBackendChangeReconnectsOnceAndShowsTheBridgeSection) {
    SettingsView& view = open();
    EXPECT_FALSE(named<NetworkBridgeSection>(view, "bridgeSection")->isVisible());
    // On the default backend the bridge section is hidden and discovery isn't held.
    EXPECT_FALSE(env.bridgeSettings->isDiscoveryHeld());

    click(backendButton(view, DeskBackend::networkBridge));
    EXPECT_EQ(env.bridgeSettings->backend(), DeskBackend::networkBridge);
    // The choice is stored under "deskBackend" as the backend's name.
    EXPECT_EQ(env.defaults->string("deskBackend"), QStringLiteral("networkBridge"));
    EXPECT_EQ(backendChangedCalls(), 1);
    EXPECT_TRUE(named<NetworkBridgeSection>(view, "bridgeSection")->isVisible());
    EXPECT_TRUE(env.bridgeSettings->isDiscoveryHeld());

    // The choice already made changes nothing.
    click(backendButton(view, DeskBackend::networkBridge));
    // Setting the same backend in code must not notify either, so the count stays at one after
    // both the click and this call.
    env.bridgeSettings->setBackend(DeskBackend::networkBridge);
    EXPECT_EQ(backendChangedCalls(), 1);

    // Switching back is a second real change; it hides the section and releases discovery.
    click(backendButton(view, DeskBackend::bluetooth));
    EXPECT_EQ(backendChangedCalls(), 2);
    EXPECT_FALSE(named<NetworkBridgeSection>(view, "bridgeSection")->isVisible());
    EXPECT_FALSE(env.bridgeSettings->isDiscoveryHeld());
}

// Discovery follows the window's visibility with the same view: closing releases it, showing again
// holds it.
TEST_F(SettingsViewTest, ClosingTheWindowStopsDiscoveryAndShowingItAgainRestartsIt) {
    env.bridgeSettings->setBackend(DeskBackend::networkBridge);
    open();
    EXPECT_TRUE(env.bridgeSettings->isDiscoveryHeld());
    window().close();
    EXPECT_FALSE(env.bridgeSettings->isDiscoveryHeld());
    window().show();
    EXPECT_TRUE(env.bridgeSettings->isDiscoveryHeld());
}

TEST_F(SettingsViewTest, PresetsAreListedByIdWithTheirNames) {
    // Heights are keyed by the ID as a string and given out of order; the view lists them by ID as
    // 1, 2. Preset 3 has a name but no height, so it gets no row.
    env.defaults->set("presetHeights", QVariantMap{{"2", 110.0}, {"1", 72.0}});
    env.defaults->set("presetNames", QVariantMap{{"1", "Sit"}, {"3", "Never learned"}});
    SettingsView& view = open();
    EXPECT_EQ(presetIds(view), QList<qint64>({1, 2}));
    EXPECT_FALSE(named<QLabel>(view, "presetsHint")->isVisible());
    PresetRow* first = listRows<PresetRow>(view, "presetRow")[0];
    EXPECT_EQ(named<QLabel>(*first, "titleLabel")->text(), "Preset 1");
    // Metric heights show as whole centimetres.
    EXPECT_EQ(named<QLabel>(*first, "heightLabel")->text(), "72 cm");
    EXPECT_EQ(named<QLineEdit>(*first, "nameField")->text(), "Sit");
    EXPECT_EQ(named<QLineEdit>(*first, "nameField")->placeholderText(), "Name (optional)");
    EXPECT_EQ(named<QLineEdit>(*listRows<PresetRow>(view, "presetRow")[1], "nameField")->text(),
              "");

    // Changing units relabels the rows: 72 cm / 2.54 ≈ 28.35, shown as "28 in".
    click(unitButton(view, UnitSystem::imperial));
    EXPECT_EQ(controller->unitSystem(), UnitSystem::imperial);
    EXPECT_EQ(named<QLabel>(*listRows<PresetRow>(view, "presetRow")[0], "heightLabel")->text(),
              "28 in");
}

TEST_F(SettingsViewTest, PresetNameIsSetOnEveryKeystrokeAndForgetDropsTheRow) {
    env.defaults->set("presetHeights", QVariantMap{{"1", 72.0}, {"2", 110.0}});
    SettingsView& view = open();
    QLineEdit* name = named<QLineEdit>(*listRows<PresetRow>(view, "presetRow")[1], "nameField");
    name->setFocus();
    // Each keystroke is written through, so after "St" the controller already holds that name.
    QTest::keyClicks(name, "St");
    EXPECT_EQ(controller->presetNames().value(2), "St");
    QTest::keyClicks(name, "and ");
    // The stored name drops the trailing space of "Stand ", both in the controller and in the
    // defaults under "2".
    EXPECT_EQ(controller->presetNames().value(2), "Stand");
    EXPECT_EQ(name->text(), "Stand ");  // the field keeps what is typed
    EXPECT_EQ(env.defaults->stringDictionary("presetNames")->value("2"), "Stand");
    name->selectAll();
    // Emptying the field removes the name rather than keeping an empty one.
    QTest::keyClick(name, Qt::Key_Backspace);
    EXPECT_FALSE(controller->presetNames().contains(2));

    // Forgetting preset 1 removes its height from the defaults; preset 2's row moves to index 0,
    // which the next click uses.
    click(named<QPushButton>(*listRows<PresetRow>(view, "presetRow")[0], "forgetButton"));
    EXPECT_EQ(presetIds(view), QList<qint64>({2}));
    EXPECT_FALSE(env.defaults->numberDictionary("presetHeights")->contains("1"));
    click(named<QPushButton>(*listRows<PresetRow>(view, "presetRow")[0], "forgetButton"));
    EXPECT_TRUE(listRows<PresetRow>(view, "presetRow").isEmpty());
    EXPECT_TRUE(named<QLabel>(view, "presetsHint")->isVisible());
    spinFor(20ms);  // the forgotten rows are deleted after their clicks
}

TEST_F(SettingsViewTest, WithoutLearnedPresetsOnlyTheHintShows) {
    // A name without a learned height makes no row.
    env.defaults->set("presetNames", QVariantMap{{"1", "Sit"}});
    SettingsView& view = open();
    EXPECT_TRUE(listRows<PresetRow>(view, "presetRow").isEmpty());
    EXPECT_TRUE(named<QLabel>(view, "presetsHint")->isVisible());
    EXPECT_EQ(named<QLabel>(view, "presetsHint")->text(),
              "Activate a preset on the desk to capture its height.");
}

// Each service switch starts off; turning it on stores true and shows its rows, turning it off
// hides them.
TEST_F(SettingsViewTest, ServiceSwitchesShowTheirRowsOnlyWhileOn) {
    SettingsView& view = open();
    struct Case {
        QCheckBox* toggle;
        std::function<bool()> enabled;
        const char* key;
        QList<QWidget*> rows;
    };
    // Widgets are looked up once; the loop relies on toggling showing and hiding these same
    // widgets.
    const Case cases[] = {
        {named<QCheckBox>(view, "httpSwitch"),
         [&] { return controller->httpServerEnabled(); },
         "httpServerEnabled",
         {named(view, "addressRow")}},
        {named<QCheckBox>(view, "homeKitSwitch"),
         [&] { return controller->homeKitEnabled(); },
         "homeKitEnabled",
         {named(view, "setupCodeRow"), named<QLabel>(view, "homeKitExplanation")}},
    };
    for (const Case& c : cases) {
        // Labels any failure in the loop with the case's defaults key.
        SCOPED_TRACE(c.key);
        EXPECT_TRUE(c.toggle->isEnabled());
        EXPECT_FALSE(c.toggle->isChecked());
        for (QWidget* row : c.rows) EXPECT_FALSE(row->isVisible());
        click(c.toggle);
        EXPECT_TRUE(c.enabled());
        EXPECT_EQ(env.defaults->object(c.key), QVariant(true));
        for (QWidget* row : c.rows) EXPECT_TRUE(row->isVisible());
        click(c.toggle);
        EXPECT_FALSE(c.enabled());
        for (QWidget* row : c.rows) EXPECT_FALSE(row->isVisible());
    }
    // The address is where the server listens, whether it runs or not.
    EXPECT_TRUE(named(view, "addressRow")->findChildren<QLabel*>().last()->text() ==
                "http://127.0.0.1:51423");
    // HomeKit is turned on through the controller; the label shows the bridge's setup code, and
    // with a working keyring no storage error appears.
    controller->setHomeKitEnabled(true);
    EXPECT_EQ(named<QLabel>(view, "setupCodeLabel")->text(), homeKit->setupCode());
    EXPECT_FALSE(
        named<orvane::OutcomeNote>(view, "setupCodeError")->isVisible());  // the keyring holds it
    // The setup code can be selected with the mouse.
    EXPECT_TRUE(named<QLabel>(view, "setupCodeLabel")->textInteractionFlags() &
                Qt::TextSelectableByMouse);
}

TEST_F(SettingsViewTest, ClientsAreListedInTheRegistrysOrderAndABadgeClickForgetsOne) {
    // Two allowed clients and one denied; the order of the list is the registry's, not this order.
    env.defaults->set("allowedClientIDs", QStringList{"zeta", "com.example.raycast"});
    env.defaults->set("deniedClientIDs", QStringList{"cli"});
    // A display name is stored under "clientName." plus the ID, while each row's idLabel still
    // shows the ID.
    env.defaults->set("clientName.com.example.raycast", QStringLiteral("Raycast"));
    SettingsView& view = open();
    const auto shownIds = [&] {
        QStringList ids;
        for (const orvane::ClientRow* row : listRows<orvane::ClientRow>(view, "clientRow"))
            ids.append(named<orvane::ElidedLabel>(*row, "idLabel")->text());
        return ids;
    };
    QStringList registryIds;
    for (const orvane::RegisteredClient& client : clients->clients()) registryIds.append(client.id);
    EXPECT_EQ(shownIds(), registryIds);
    EXPECT_EQ(shownIds().size(), 3);
    EXPECT_FALSE(named<QLabel>(view, "clientsHint")->isVisible());

    // The denied client's row is found by where its ID stands in the shown list.
    click(named<orvane::StatusForgetButton>(
        *listRows<orvane::ClientRow>(view, "clientRow")[shownIds().indexOf("cli")], "badge"));
    // The remaining rows keep the registry's order, with the other ID before "zeta" although the
    // allowed list names "zeta" first.
    EXPECT_EQ(shownIds(), QStringList({"com.example.raycast", "zeta"}));
    EXPECT_EQ(clients->status("cli"), std::nullopt);
    // Forgetting the only denied client removes the "deniedClientIDs" key instead of leaving an
    // empty list.
    EXPECT_FALSE(env.defaults->object("deniedClientIDs").isValid());
    // Each forget moves the next row to index 0, so two clicks there clear the list.
    click(named<orvane::StatusForgetButton>(*listRows<orvane::ClientRow>(view, "clientRow")[0],
                                            "badge"));
    click(named<orvane::StatusForgetButton>(*listRows<orvane::ClientRow>(view, "clientRow")[0],
                                            "badge"));
    EXPECT_TRUE(listRows<orvane::ClientRow>(view, "clientRow").isEmpty());
    EXPECT_TRUE(named<QLabel>(view, "clientsHint")->isVisible());
    spinFor(20ms);  // the forgotten rows are deleted after their clicks
}

// With no remembered desk, the section shows only its label: no forget button, no last-device row.
TEST_F(SettingsViewTest, WithoutARememberedDeskTheConnectionSectionSaysSo) {
    SettingsView& view = open();
    EXPECT_TRUE(named<QLabel>(view, "noDeviceLabel")->isVisible());
    EXPECT_EQ(named<QLabel>(view, "noDeviceLabel")->text(), "No device connected yet");
    EXPECT_FALSE(named<QPushButton>(view, "forgetDeviceButton")->isVisible());
    EXPECT_FALSE(named(view, "lastDeviceRow")->isVisible());
}

TEST(SettingsLastDevice, ShowsEightCharactersAndDots) {
    // The first eight characters followed by "...".
    EXPECT_EQ(SettingsView::shortIdentifier("123e4567-e89b-12d3-a456-426614174000"), "123e4567...");
    // A five-character identifier is kept whole and still gets the dots.
    EXPECT_EQ(SettingsView::shortIdentifier("AB:CD"), "AB:CD...");
}

// Forgetting clears the controller's remembered desk without disconnecting through the library or
// erasing the stored identifier.
TEST_F(SettingsViewTest, ForgetDeviceKeepsTheLinkAndTheStoredDesk) {
    env.defaults->set("lastConnectedDeviceUUID",
                      QStringLiteral("123e4567-e89b-12d3-a456-426614174000"));
    SettingsView& view = open();
    // Waits until the controller reports a connection to the remembered desk before anything is
    // forgotten.
    ASSERT_TRUE(
        spinUntil([&] { return controller->connectionState() == ConnectionState::connected; }));
    EXPECT_EQ(named<QLabel>(view, "lastDeviceLabel")->text(), "123e4567...");

    click(named<QPushButton>(view, "forgetDeviceButton"));
    EXPECT_EQ(controller->connectionState(), ConnectionState::neverConnected);
    EXPECT_FALSE(controller->lastConnectedDeviceUUID());
    EXPECT_TRUE(named<QLabel>(view, "noDeviceLabel")->isVisible());
    EXPECT_FALSE(named<QPushButton>(view, "forgetDeviceButton")->isVisible());
    spinFor(100ms);
    // After 100 ms, still no "yaasa_disconnect" call has reached the library.
    EXPECT_EQ(env.library.count("yaasa_disconnect"), 0u);
    EXPECT_EQ(env.defaults->string("lastConnectedDeviceUUID"),
              QStringLiteral("123e4567-e89b-12d3-a456-426614174000"));
}

TEST_F(SettingsViewTest, ReconnectBringsTheForgottenDeskBack) {
    env.defaults->set("deskBackend", QStringLiteral("networkBridge"));
    env.defaults->set("bridge.lastConnectedDeviceUUID", QStringLiteral("AA:BB"));
    // The bridge settings are read from stored defaults only at start, so a restart picks up the
    // backend and the device written above.
    restart();
    // URL and key are both set, which enables the reconnect button.
    env.bridgeSettings->setBridgeURL("http://127.0.0.1:8088");
    env.bridgeSettings->setApiKey("key");
    SettingsView& view = open();
    click(named<QPushButton>(view, "forgetDeviceButton"));
    EXPECT_FALSE(named(view, "lastDeviceRow")->isVisible());
    QPushButton* reconnect =
        named<QPushButton>(*named<NetworkBridgeSection>(view, "bridgeSection"), "reconnectButton");
    ASSERT_TRUE(reconnect->isEnabled());
    click(reconnect);
    // Reconnecting counts as one backend change and brings back the remembered device row with
    // "AA:BB...".
    EXPECT_EQ(backendChangedCalls(), 1);
    EXPECT_TRUE(named(view, "lastDeviceRow")->isVisible());
    EXPECT_EQ(named<QLabel>(view, "lastDeviceLabel")->text(), "AA:BB...");
}

TEST_F(SettingsViewTest, ReturnAndDoneCloseTheWindowKeepingTheEdits) {
    env.bridgeSettings->setBackend(DeskBackend::networkBridge);
    SettingsView& view = open();
    QLineEdit* url =
        named<QLineEdit>(*named<NetworkBridgeSection>(view, "bridgeSection"), "urlField");
    url->setFocus();
    QTest::keyClicks(url, "http://gw");
    // Return in a field closes the window, and the typed URL is already in the bridge settings.
    QTest::keyClick(url, Qt::Key_Return);
    EXPECT_FALSE(window().isVisible());
    EXPECT_EQ(env.bridgeSettings->bridgeURL(), "http://gw");
    window().show();
    // Done also closes; afterwards the URL is in the defaults under "bridge.url".
    click(named<QPushButton>(view, "doneButton"));
    EXPECT_FALSE(window().isVisible());
    EXPECT_EQ(env.defaults->string("bridge.url"), QStringLiteral("http://gw"));
}

class BridgeSectionTest : public SettingsFixture {
protected:
    // Chooses the bridge backend before opening, so the section is present and visible.
    NetworkBridgeSection& openSection() {
        env.bridgeSettings->setBackend(DeskBackend::networkBridge);
        return *named<NetworkBridgeSection>(open(), "bridgeSection");
    }
};

TEST_F(BridgeSectionTest, FieldsWriteTheSettingsOnEveryKeystroke) {
    NetworkBridgeSection& section = openSection();
    EXPECT_FALSE(named<QWidget>(section, "foundRow")->isVisible());  // nothing discovered
    EXPECT_EQ(named<QLineEdit>(section, "urlField")->placeholderText(),
              "http://desk-gw.local:8088");
    EXPECT_EQ(named<QLineEdit>(section, "apiKeyField")->placeholderText(), "tvk_…");
    EXPECT_EQ(named<QLineEdit>(section, "apiKeyField")->echoMode(), QLineEdit::Password);

    named<QLineEdit>(section, "urlField")->setFocus();
    QTest::keyClicks(named<QLineEdit>(section, "urlField"), "http://127.0.0.1:8");
    EXPECT_EQ(env.bridgeSettings->bridgeURL(), "http://127.0.0.1:8");
    EXPECT_EQ(env.defaults->string("bridge.url"), QStringLiteral("http://127.0.0.1:8"));
    // Testing needs only a URL, while reconnecting also needs a key.
    EXPECT_TRUE(named<QPushButton>(section, "testButton")->isEnabled());
    EXPECT_FALSE(named<QPushButton>(section, "reconnectButton")->isEnabled());  // no key yet
    named<QLineEdit>(section, "apiKeyField")->setFocus();
    QTest::keyClicks(named<QLineEdit>(section, "apiKeyField"), "k");
    EXPECT_TRUE(named<QPushButton>(section, "reconnectButton")->isEnabled());
}

// The key goes to the Secret Service (a real gnome-keyring here), never to the
// defaults file or the printed diagnostics.
TEST_F(BridgeSectionTest, ApiKeyGoesToTheKeyringOnly) {
    // A distinctive piece of the key is searched for in the defaults file and in the printed
    // diagnostics.
    const QString key = QStringLiteral("tvk_secret-4711");
    NetworkBridgeSection& section = openSection();
    named<QLineEdit>(section, "apiKeyField")->setFocus();
    QTest::keyClicks(named<QLineEdit>(section, "apiKeyField"), key);
    EXPECT_EQ(env.bridgeSettings->apiKey(), key);
    EXPECT_EQ(BridgeKeychain::load(), key);
    EXPECT_FALSE(
        named<orvane::OutcomeNote>(section, "apiKeyError")->isVisible());  // stored: nothing to say
    // The field echoes as a password, so its display text never holds the key.
    EXPECT_FALSE(named<QLineEdit>(section, "apiKeyField")->displayText().contains(key));
    // Writes the defaults to disk, so the file read next reflects everything set.
    env.defaults->synchronize();
    QFile defaults(env.defaultsPath());
    ASSERT_TRUE(defaults.open(QIODevice::ReadOnly));
    EXPECT_FALSE(defaults.readAll().contains("secret-4711"));
    EXPECT_TRUE(printed.all().filter("secret-4711").isEmpty());

    // The next start reads it back into the field.
    restart();
    // After a restart the field is filled from the keyring.
    QLineEdit* field =
        named<QLineEdit>(*named<NetworkBridgeSection>(open(), "bridgeSection"), "apiKeyField");
    EXPECT_EQ(field->text(), key);

    field->setFocus();
    field->selectAll();
    // Emptying the field deletes the stored key, so loading it gives nothing.
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_EQ(BridgeKeychain::load(), std::nullopt);
}

TEST_F(BridgeSectionTest, TestShowsItsOutcomeAndHidesTheOldOneWhileRunning) {
    NetworkBridgeSection& section = openSection();
    EXPECT_FALSE(named<orvane::OutcomeNote>(section, "resultRow")->isVisible());

    click(named<QPushButton>(section, "testButton"));  // no URL yet
    // Without a URL the outcome appears at once, as a red warning that names an example URL.
    ASSERT_TRUE(named<orvane::OutcomeNote>(section, "resultRow")->isVisible());
    EXPECT_EQ(
        named<QLabel>(*named<orvane::OutcomeNote>(section, "resultRow"), "outcomeLabel")->text(),
        "Enter the bridge URL, e.g. http://desk-gw.local:8088");
    EXPECT_EQ(named<QLabel>(*named<orvane::OutcomeNote>(section, "resultRow"), "outcomeIcon")
                  ->property("symbol"),
              "exclamationmark.triangle");
    EXPECT_EQ(named<QLabel>(*named<orvane::OutcomeNote>(section, "resultRow"), "outcomeLabel")
                  ->palette()
                  .color(QPalette::WindowText),
              orvane::style::kRed);

    // The simulated bridge's address and key come from the environment.
    env.bridgeSettings->setBridgeURL(environment("DESKSIM_BRIDGE_URL"));
    env.bridgeSettings->setApiKey(environment("DESKSIM_BRIDGE_KEY"));
    click(named<QPushButton>(section, "testButton"));
    // Clicking hides the previous outcome while the new test runs.
    EXPECT_FALSE(named<orvane::OutcomeNote>(section, "resultRow")->isVisible());
    // Waits up to 20 s for the bridge to answer.
    ASSERT_TRUE(spinUntil(
        [&] { return named<orvane::OutcomeNote>(section, "resultRow")->isVisible(); }, 20s));
    // The outcome names the client, the bridge's version and the count of bridged devices.
    EXPECT_EQ(
        named<QLabel>(*named<orvane::OutcomeNote>(section, "resultRow"), "outcomeLabel")->text(),
        "OK: client Simulated client, bridge 0.9.0-desksim, 1 bridged device(s)");
    EXPECT_EQ(named<QLabel>(*named<orvane::OutcomeNote>(section, "resultRow"), "outcomeIcon")
                  ->property("symbol"),
              "checkmark.circle");
    EXPECT_EQ(named<QLabel>(*named<orvane::OutcomeNote>(section, "resultRow"), "outcomeLabel")
                  ->palette()
                  .color(QPalette::WindowText),
              orvane::style::kGreen);
}

// The window of the running program: its owner keeps it from the first show().
TEST(SettingsWindowOwner, ClosedWindowComesBackOnTheNextShow) {
    // The first show() creates the window; the owner keeps it after it closes.
    SettingsWindow::shared().show();
    QWidget* first = SettingsWindow::shared().window();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->windowTitle(), "Orvane Settings");
    EXPECT_TRUE(first->isVisible());
    ASSERT_NE(viewOf<SettingsView>(SettingsWindow::shared()), nullptr);
    // Return in the view closes the window, and the next show() brings back the same widget.
    QTest::keyClick(viewOf<SettingsView>(SettingsWindow::shared()), Qt::Key_Return);
    EXPECT_FALSE(first->isVisible());
    SettingsWindow::shared().show();
    EXPECT_EQ(SettingsWindow::shared().window(), first);
    EXPECT_TRUE(first->isVisible());
    // Closed, so the shared window isn't left on screen.
    first->close();
}

}  // namespace

namespace {

// Runs in a session whose Secret Service fails to start (with-keyring.sh
// --no-keyring): a secret typed or drawn is not kept, and the window says so where
// the value is.
class SettingsWithoutKeyring : public SettingsFixture {};

// Without a keyring, every keystroke tries to store the key, and each failure shows a red note
// under the field.
TEST_F(SettingsWithoutKeyring, AnApiKeyNotStoredIsSaidUnderItsFieldUntilAStoreSucceeds) {
    env.bridgeSettings->setBackend(DeskBackend::networkBridge);
    NetworkBridgeSection& section = *named<NetworkBridgeSection>(open(), "bridgeSection");
    EXPECT_FALSE(named<orvane::OutcomeNote>(section, "apiKeyError")->isVisible());
    named<QLineEdit>(section, "apiKeyField")->setFocus();
    QTest::keyClicks(named<QLineEdit>(section, "apiKeyField"), "tvk_k");
    EXPECT_TRUE(env.bridgeSettings->apiKeyStoreFailed());
    ASSERT_TRUE(named<orvane::OutcomeNote>(section, "apiKeyError")->isVisible());
    EXPECT_EQ(named<orvane::OutcomeNote>(section, "apiKeyError")->text(),
              NetworkBridgeSection::kApiKeyNotStored);
    const auto* error = named<orvane::OutcomeNote>(section, "apiKeyError");
    EXPECT_EQ(named<QLabel>(*error, "outcomeIcon")->property("symbol"), "exclamationmark.triangle");
    EXPECT_EQ(named<QLabel>(*error, "outcomeLabel")->palette().color(QPalette::WindowText),
              orvane::style::kRed);
    // The process keeps using the key it was given, even though the store failed.
    EXPECT_EQ(env.bridgeSettings->apiKey(), "tvk_k");  // still used by this process
    // Emptied, there is nothing left to keep.
    named<QLineEdit>(section, "apiKeyField")->selectAll();
    QTest::keyClick(named<QLineEdit>(section, "apiKeyField"), Qt::Key_Backspace);
    // An empty field leaves nothing to store, so the failure and its note are gone.
    EXPECT_FALSE(env.bridgeSettings->apiKeyStoreFailed());
    EXPECT_FALSE(named<orvane::OutcomeNote>(section, "apiKeyError")->isVisible());
}

TEST_F(SettingsWithoutKeyring, ASetupCodeNotStoredIsSaidUnderTheCodeWhileHomeKitIsOn) {
    SettingsView& view = open();
    // The store fails already when open() builds the bridge, before HomeKit is switched on.
    ASSERT_TRUE(homeKit->setupCodeStoreFailed());
    // The error stays hidden while HomeKit is off and shows only once the switch is on.
    EXPECT_FALSE(named<orvane::OutcomeNote>(view, "setupCodeError")->isVisible());
    click(named<QCheckBox>(view, "homeKitSwitch"));
    ASSERT_TRUE(named<orvane::OutcomeNote>(view, "setupCodeError")->isVisible());
    EXPECT_EQ(named<orvane::OutcomeNote>(view, "setupCodeError")->text(),
              SettingsView::kSetupCodeNotStored);
    EXPECT_EQ(named<QLabel>(*named<orvane::OutcomeNote>(view, "setupCodeError"), "outcomeLabel")
                  ->palette()
                  .color(QPalette::WindowText),
              orvane::style::kRed);
    click(named<QCheckBox>(view, "homeKitSwitch"));
    EXPECT_FALSE(named<orvane::OutcomeNote>(view, "setupCodeError")->isVisible());
}

}  // namespace
