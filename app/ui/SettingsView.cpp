/*
 * Builds the settings window's content as a scrolling column of group boxes, one per topic, and
 * keeps it in step with the objects that own the settings. The constructor first builds every
 * section through makeForm. It then connects each owner's change signal to a show… method and
 * calls those methods once, so the widgets start from the current values. User edits go straight
 * to DeskController, NetworkBridgeSettings or ClientRegistry, and the display follows their change
 * signals. The preset and client lists are rebuilt only when their data differs from the copy the
 * view keeps. SettingsWindow hosts one view over the shared owners in a margin-free window, which
 * dismissal closes.
 */
#include "ui/SettingsView.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "remote/homekit/HomeKitBridge.h"
#include "ui/SettingsRows.h"
#include "ui/ViewStyle.h"

namespace orvane {

namespace {

// Order matters: entry i becomes backendButtons_[i] in makeDeskConnection, and backendButton()
// maps bluetooth to 0 and every other backend to 1.
constexpr DeskBackend kBackends[] = {DeskBackend::bluetooth, DeskBackend::networkBridge};
// Parallel to kUnitButtonNames: entry i names and drives unitButtons_[i], and unitButton() maps
// metric to 0 and anything else to 1.
constexpr UnitSystem kUnits[] = {UnitSystem::metric, UnitSystem::imperial};
constexpr const char* kUnitButtonNames[] = {"unitButton.metric", "unitButton.imperial"};

// A wrapping label in the dimmed secondary colour, used for the hints and explanations below.
QLabel* secondary(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    style::makeSecondary(*label);
    return label;
}

// "Title:" on the left and a value in the secondary colour and a fixed-pitch font on
// the right; value receives the value's label.
QWidget* valueRow(const QString& title, QLabel** value, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(title, row));
    // The stretch pushes the value label to the right edge of the row.
    layout->addStretch(1);
    *value = new QLabel(row);
    style::setMonospaced(**value);
    style::makeSecondary(**value);
    layout->addWidget(*value);
    return row;
}

// A radio group with its title on the left and one choice a line.
QWidget* radioGroup(const QString& title, const QStringList& choices, QList<QRadioButton*>& buttons,
                    QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(title, row), 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    // The group is parented to the row and is exclusive by default, so only one of its buttons can
    // be checked at a time; the caller's list just collects the buttons in choice order.
    auto* group = new QButtonGroup(row);
    for (const QString& choice : choices) {
        auto* button = new QRadioButton(choice, row);
        group->addButton(button);
        column->addWidget(button);
        // Appends, so buttons[i] belongs to choices[i] only when the list starts empty, which
        // holds because each section calls this once.
        buttons.append(button);
    }
    layout->addLayout(column, 1);
    return row;
}

// Takes the rows out of their list at once and deletes them once their events are
// done: a row may be removed from inside its own button's click. Until then it no
// longer carries its list's name.
template <class Row>
void discardRows(QList<Row*>& rows, QVBoxLayout* list) {
    for (Row* row : rows) {
        list->removeWidget(row);
        row->hide();
        row->setObjectName(QString());
        row->deleteLater();
    }
    rows.clear();
}

}  // namespace

// shownBackend_ starts at the current backend, so the showBackend call at the end of the
// constructor stops before calling backendChanged() on the controller.
SettingsView::SettingsView(DeskController& deskController, ClientRegistry& clients,
                           NetworkBridgeSettings& bridge, HomeKitBridge& homeKit,
                           std::function<void()> dismiss, QWidget* parent)
    : QWidget(parent),
      deskController_(deskController),
      clients_(clients),
      bridge_(bridge),
      homeKit_(homeKit),
      dismiss_(std::move(dismiss)),
      shownBackend_(bridge.backend()) {
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(20);

    auto* heading = new QLabel(QStringLiteral("Settings"), this);
    style::setFont(*heading, 1.7, QFont::Bold);
    layout->addWidget(heading, 0, Qt::AlignHCenter);

    // Stretch 1 gives the scrolling form all spare height, so the heading and the Done row keep
    // their natural size.
    layout->addWidget(makeForm(), 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    done_ = new QPushButton(QStringLiteral("Done"), this);
    done_->setObjectName(QStringLiteral("doneButton"));
    done_->setDefault(true);
    buttons->addWidget(done_);
    layout->addLayout(buttons);
    // The view has a fixed 500 by 660 size; a form longer than that scrolls instead of growing the
    // window.
    setFixedSize(kSize);

    QObject::connect(done_, &QPushButton::clicked, this, [this] { dismiss_(); });
    QObject::connect(&bridge_, &NetworkBridgeSettings::backendChanged, this,
                     [this] { showBackend(); });
    // A unit change alters the checked unit button and also how preset heights are formatted, so
    // the preset rows are rebuilt too.
    QObject::connect(&deskController_, &DeskController::unitSystemChanged, this, [this] {
        showUnits();
        showPresets();
    });
    QObject::connect(&deskController_, &DeskController::httpServerEnabledChanged, this,
                     [this] { showSwitches(); });
    QObject::connect(&deskController_, &DeskController::homeKitEnabledChanged, this,
                     [this] { showSwitches(); });
    QObject::connect(&deskController_, &DeskController::presetHeightsChanged, this,
                     [this] { showPresets(); });
    QObject::connect(&deskController_, &DeskController::presetNamesChanged, this,
                     [this] { showPresetNames(); });
    QObject::connect(&clients_, &ClientRegistry::clientsChanged, this, [this] { showClients(); });
    // The remembered desk is no published value; it changes together with the state.
    QObject::connect(&deskController_, &DeskController::connectionStateChanged, this,
                     [this] { showConnection(); });

    // This runs once, after all connections exist. showPresetNames is not needed here because
    // showPresets builds its rows with their names.
    showBackend();
    showUnits();
    showSwitches();
    showPresets();
    showClients();
    showConnection();
}

const QString SettingsView::kSetupCodeNotStored = QStringLiteral(
    "Not saved: the keyring could not store the setup code, so the next start "
    "may show another one.");

// Example: "0123456789ab" gives "01234567...". An id of eight characters or fewer is kept whole
// and still gets the dots, so "abc" gives "abc...".
QString SettingsView::shortIdentifier(const QString& id) {
    return id.left(8) + QStringLiteral("...");
}

// The box has no parent until addWidget puts it into the form's content widget; callers reach its
// QVBoxLayout through box->layout().
QGroupBox* SettingsView::section(const QString& title, QVBoxLayout* form) {
    auto* box = new QGroupBox(title);
    new QVBoxLayout(box);
    form->addWidget(box);
    return box;
}

QWidget* SettingsView::makeForm() {
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // With a resizable widget and no horizontal bar, the content takes the viewport's width and
    // scrolls only vertically.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(scroll);
    auto* form = new QVBoxLayout(content);
    form->setContentsMargins(0, 0, 0, 0);
    // The call order here is the top-to-bottom order of the sections.
    makeDeskConnection(form);
    makeUnits(form);
    makeHttpServer(form);
    makeHomeKit(form);
    makePresets(form);
    makeClients(form);
    makeConnection(form);
    // The stretch keeps the sections packed at the top when they are shorter than the visible
    // area.
    form->addStretch(1);
    scroll->setWidget(content);
    return scroll;
}

void SettingsView::makeDeskConnection(QVBoxLayout* form) {
    QGroupBox* box = section(QStringLiteral("Desk Connection"), form);
    QStringList choices;
    for (const DeskBackend backend : kBackends) choices.append(displayText(backend));
    box->layout()->addWidget(
        radioGroup(QStringLiteral("Connect via:"), choices, backendButtons_, box));
    // Names and handlers follow kBackends by index, which relies on radioGroup having appended the
    // buttons in choice order.
    for (qsizetype i = 0; i < backendButtons_.size(); ++i) {
        backendButtons_[i]->setObjectName(QStringLiteral("backendButton.") +
                                          rawValue(kBackends[i]));
        // clicked comes only from the user, not from setChecked in showBackend, so displaying a
        // value never writes it back.
        QObject::connect(backendButtons_[i], &QRadioButton::clicked, this,
                         [this, backend = kBackends[i]] { backendPicked(backend); });
    }
    DeskController& controller = deskController_;
    // The bridge section's Reconnect calls backendChanged() on the controller directly, without
    // the shownBackend_ check, so it reconnects even when the backend has not changed.
    bridgeSection_ = new NetworkBridgeSection(
        bridge_, [&controller] { controller.backendChanged(); }, box);
    bridgeSection_->setObjectName(QStringLiteral("bridgeSection"));
    box->layout()->addWidget(bridgeSection_);
}

void SettingsView::makeUnits(QVBoxLayout* form) {
    QGroupBox* box = section(QStringLiteral("Units"), form);
    QStringList choices;
    // The radio captions are the units' raw values, while the object names come from
    // kUnitButtonNames.
    for (const UnitSystem unit : kUnits) choices.append(rawValue(unit));
    box->layout()->addWidget(
        radioGroup(QStringLiteral("Unit System:"), choices, unitButtons_, box));
    for (qsizetype i = 0; i < unitButtons_.size(); ++i) {
        unitButtons_[i]->setObjectName(QString::fromLatin1(kUnitButtonNames[i]));
        QObject::connect(unitButtons_[i], &QRadioButton::clicked, this,
                         [this, unit = kUnits[i]] { deskController_.setUnitSystem(unit); });
    }
}

void SettingsView::makeHttpServer(QVBoxLayout* form) {
    QGroupBox* box = section(QStringLiteral("HTTP Server"), form);
    httpSwitch_ = new QCheckBox(QStringLiteral("Enable HTTP server"), box);
    httpSwitch_->setObjectName(QStringLiteral("httpSwitch"));
    box->layout()->addWidget(httpSwitch_);
    QLabel* address = nullptr;
    // valueRow hands back the value label through address.
    addressRow_ = valueRow(QStringLiteral("Address:"), &address, box);
    addressRow_->setObjectName(QStringLiteral("addressRow"));
    // Where the server listens, whether or not it is listening right now.
    address->setText(QString::fromLatin1(kAddress));
    box->layout()->addWidget(addressRow_);
    // As with the radios, clicked carries the new checked state and fires only on user clicks, so
    // showSwitches can call setChecked freely.
    QObject::connect(httpSwitch_, &QCheckBox::clicked, this,
                     [this](bool on) { deskController_.setHttpServerEnabled(on); });
}

void SettingsView::makeHomeKit(QVBoxLayout* form) {
    QGroupBox* box = section(QStringLiteral("HomeKit"), form);
    homeKitSwitch_ = new QCheckBox(QStringLiteral("Expose as HomeKit accessory"), box);
    homeKitSwitch_->setObjectName(QStringLiteral("homeKitSwitch"));
    // Availability is read only when the section is built.
    homeKitSwitch_->setEnabled(homeKit_.isAvailable());
    box->layout()->addWidget(homeKitSwitch_);
    setupCodeRow_ = valueRow(QStringLiteral("Setup code:"), &setupCode_, box);
    setupCodeRow_->setObjectName(QStringLiteral("setupCodeRow"));
    setupCode_->setObjectName(QStringLiteral("setupCodeLabel"));
    // Selectable by mouse and keyboard so the code can be copied.
    setupCode_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    box->layout()->addWidget(setupCodeRow_);
    // Stays empty until showSwitches finds a failed store; an OutcomeNote with no text is hidden.
    setupCodeError_ = new OutcomeNote(box);
    setupCodeError_->setObjectName(QStringLiteral("setupCodeError"));
    box->layout()->addWidget(setupCodeError_);
    homeKitExplanation_ = secondary(
        QStringLiteral("Add accessory in Home app → enter this code. The desk is exposed as a "
                       "window-blinds-style covering; each captured preset becomes a "
                       "programmable switch."),
        box);
    homeKitExplanation_->setObjectName(QStringLiteral("homeKitExplanation"));
    style::setFont(*homeKitExplanation_, style::kCaption);
    box->layout()->addWidget(homeKitExplanation_);
    QObject::connect(homeKitSwitch_, &QCheckBox::clicked, this,
                     [this](bool on) { deskController_.setHomeKitEnabled(on); });
}

void SettingsView::makePresets(QVBoxLayout* form) {
    QGroupBox* box = section(QStringLiteral("Presets"), form);
    presetsHint_ =
        secondary(QStringLiteral("Activate a preset on the desk to capture its height."), box);
    presetsHint_->setObjectName(QStringLiteral("presetsHint"));
    box->layout()->addWidget(presetsHint_);
    // A nested layout below the hint holds the rows, so they can be removed and added without
    // touching the hint. The cast holds because section() installs a QVBoxLayout.
    presetList_ = new QVBoxLayout;
    presetList_->setSpacing(0);
    static_cast<QVBoxLayout*>(box->layout())->addLayout(presetList_);
}

void SettingsView::makeClients(QVBoxLayout* form) {
    QGroupBox* box = section(QStringLiteral("API Clients"), form);
    clientsHint_ = secondary(QStringLiteral("No clients have registered yet."), box);
    clientsHint_->setObjectName(QStringLiteral("clientsHint"));
    box->layout()->addWidget(clientsHint_);
    // Same arrangement as the preset list: the hint first, then a nested layout for the client
    // rows.
    clientList_ = new QVBoxLayout;
    clientList_->setSpacing(0);
    static_cast<QVBoxLayout*>(box->layout())->addLayout(clientList_);
}

void SettingsView::makeConnection(QVBoxLayout* form) {
    QGroupBox* box = section(QStringLiteral("Connection"), form);
    lastDeviceRow_ = valueRow(QStringLiteral("Last Device:"), &lastDevice_, box);
    lastDeviceRow_->setObjectName(QStringLiteral("lastDeviceRow"));
    lastDevice_->setObjectName(QStringLiteral("lastDeviceLabel"));
    box->layout()->addWidget(lastDeviceRow_);
    forgetDevice_ = new QPushButton(QStringLiteral("Forget Device"), box);
    forgetDevice_->setObjectName(QStringLiteral("forgetDeviceButton"));
    box->layout()->addWidget(forgetDevice_);
    // Left-aligned so the button keeps its natural width instead of spanning the box.
    box->layout()->setAlignment(forgetDevice_, Qt::AlignLeft);
    noDevice_ = secondary(QStringLiteral("No device connected yet"), box);
    noDevice_->setObjectName(QStringLiteral("noDeviceLabel"));
    box->layout()->addWidget(noDevice_);
    QObject::connect(forgetDevice_, &QPushButton::clicked, this, [this] { forgetDevice(); });
}

QRadioButton* SettingsView::backendButton(DeskBackend backend) const {
    // The index follows kBackends: bluetooth is entry 0 and the network bridge is entry 1.
    return backendButtons_[backend == DeskBackend::bluetooth ? 0 : 1];
}

QRadioButton* SettingsView::unitButton(UnitSystem unit) const {
    return unitButtons_[unit == UnitSystem::metric ? 0 : 1];
}

void SettingsView::backendPicked(DeskBackend backend) {
    // Picking the backend already set writes nothing. Otherwise only the setting is written;
    // showBackend, connected to backendChanged, updates the radios and the bridge section and
    // reconnects.
    if (backend == bridge_.backend()) return;
    bridge_.setBackend(backend);
}

void SettingsView::showBackend() {
    const DeskBackend backend = bridge_.backend();
    // Checking one radio of the exclusive group unchecks the other.
    backendButton(backend)->setChecked(true);
    // Shown only for the network bridge; the section's own show and hide events start and stop
    // bridge discovery.
    bridgeSection_->setVisible(backend == DeskBackend::networkBridge);
    // Only a real change of the choice reconnects; opening the window or picking the
    // choice already made does not.
    if (backend == shownBackend_) return;
    shownBackend_ = backend;
    // Example: bluetooth was shown and the signal reports networkBridge. The buttons and section
    // update, shownBackend_ becomes networkBridge and the controller reconnects once. A second
    // signal with networkBridge stops at the check above.
    deskController_.backendChanged();
}

void SettingsView::showUnits() {
    unitButton(deskController_.unitSystem())->setChecked(true);
}

void SettingsView::showSwitches() {
    const bool http = deskController_.httpServerEnabled();
    httpSwitch_->setChecked(http);
    addressRow_->setVisible(http);
    const bool homeKit = deskController_.homeKitEnabled();
    homeKitSwitch_->setChecked(homeKit);
    setupCodeRow_->setVisible(homeKit);
    homeKitExplanation_->setVisible(homeKit);
    // The code is read only while HomeKit is on; when it is off, the row is hidden and keeps its
    // last text.
    if (homeKit) setupCode_->setText(homeKit_.setupCode());
    // Example: HomeKit on with a failed store shows kSetupCodeNotStored. HomeKit off, or a store
    // that worked, passes an empty text, which hides the note.
    setupCodeError_->setText(homeKit && homeKit_.setupCodeStoreFailed() ? kSetupCodeNotStored
                                                                        : QString());
}

void SettingsView::showPresets() {
    const DeskController::PresetHeights heights = deskController_.presetHeights();
    const UnitSystem unit = deskController_.unitSystem();
    // Rows are made again only when what they show changes, so that a name field keeps
    // its focus while the user types.
    if (heights == shownHeights_ && unit == shownUnit_) return;
    // The first call always rebuilds, even with no presets, because shownUnit_ starts empty and
    // matches no unit.
    shownHeights_ = heights;
    shownUnit_ = unit;
    discardRows(presetRows_, presetList_);
    // The capture hint shows only while no preset has a height.
    presetsHint_->setVisible(heights.isEmpty());
    const DeskController::PresetNames names = deskController_.presetNames();
    DeskController& controller = deskController_;
    // QMap keeps the ids in ascending order.
    for (auto it = heights.begin(); it != heights.end(); ++it) {
        const qint64 id = it.key();
        // A preset without a stored name gets an empty one from names.value. Each row's callbacks
        // hold the id by value and the controller by reference. Rows are children of the Presets
        // box, which is the hint's parent.
        auto* row = new PresetRow(
            id, controller.formatHeight(it.value()), names.value(id),
            [&controller, id](const QString& name) { controller.setPresetName(name, id); },
            [&controller, id] { controller.forgetPreset(id); }, presetsHint_->parentWidget());
        presetList_->addWidget(row);
        // Named after it is added; discardRows clears this name, so findChild finds only live
        // rows.
        row->setObjectName(QStringLiteral("presetRow"));
        presetRows_.append(row);
    }
}

void SettingsView::showPresetNames() {
    const DeskController::PresetNames names = deskController_.presetNames();
    // Updates names in the existing rows without rebuilding them, so a focused name field keeps
    // its focus. A preset with no name gets an empty one.
    for (PresetRow* row : presetRows_) row->showName(names.value(row->presetID()));
}

void SettingsView::showClients() {
    const QList<RegisteredClient> clients = clients_.clients();
    // shownClients_ starts empty, so the first call always builds. A list equal to the last one
    // leaves the rows, and any hover on their badges, untouched.
    if (clients == shownClients_) return;
    shownClients_ = clients;
    discardRows(clientRows_, clientList_);
    clientsHint_->setVisible(clients.isEmpty());
    ClientRegistry& registry = clients_;
    for (const RegisteredClient& client : clients) {
        // The forget callback captures the client's id by value, so it still names that client
        // after the list changes.
        auto* row = new ClientRow(
            client, [&registry, id = client.id] { registry.forget(id); },
            clientsHint_->parentWidget());
        clientList_->addWidget(row);
        row->setObjectName(QStringLiteral("clientRow"));
        clientRows_.append(row);
    }
}

void SettingsView::showConnection() {
    const std::optional<QString> id = deskController_.lastConnectedDeviceUUID();
    // With an id, the last-device row and Forget show; without one, only the "No device" note
    // shows.
    lastDeviceRow_->setVisible(id.has_value());
    forgetDevice_->setVisible(id.has_value());
    noDevice_->setVisible(!id);
    if (id) {
        lastDevice_->setText(shortIdentifier(*id));
        lastDevice_->setAccessibleName(*id);  // what the shortened text stands for
    }
}

void SettingsView::forgetDevice() {
    // Only the controller's memory: the stored desk, the link and the automatic
    // reconnection stay as they are.
    deskController_.setLastConnectedDeviceUUID(std::nullopt);
    // The state goes back to neverConnected together with the cleared id.
    deskController_.setConnectionState(ConnectionState::neverConnected);
    // Refreshes the section at once from the cleared id.
    showConnection();
}

void SettingsView::keyPressEvent(QKeyEvent* event) {
    // Return or Enter anywhere in the view closes the window through dismiss_, like Done; every
    // other key goes to QWidget's own handling.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        dismiss_();
        return;
    }
    QWidget::keyPressEvent(event);
}

SettingsWindow& SettingsWindow::shared() {
    static auto* instance = new SettingsWindow;  // lives for the process
    return *instance;
}

std::unique_ptr<QWidget> SettingsWindow::makeWindow() {
    // The layout reparents the view to the window, and the unique_ptr owns the window.
    auto window = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    // The raw pointer lets dismiss close this very window without the view holding the unique_ptr.
    QWidget* raw = window.get();
    layout->addWidget(new SettingsView(DeskController::shared(), ClientRegistry::shared(),
                                       NetworkBridgeSettings::shared(), HomeKitBridge::shared(),
                                       [raw] { raw->close(); }));
    return window;
}

QString SettingsWindow::title() const {
    return QStringLiteral("Orvane Settings");
}

}  // namespace orvane
