#include "ui/MenuBarView.h"

#include <QCursor>
#include <QFont>
#include <QIcon>

#include "core/Async.h"
#include "core/DeskController.h"
#include "platform/Diagnostics.h"
#include "ui/CheckForUpdatesView.h"
#include "ui/DeskWidgetView.h"
#include "ui/InfoView.h"
#include "ui/MoveToHeightView.h"
#include "ui/SettingsView.h"

// The icons are compiled into this static library; a reference keeps them in the program.
static void initIconResources() {
    Q_INIT_RESOURCE(icons);
}

namespace orvane {

namespace {

const QString kTitle = QStringLiteral("Orvane");
// The freedesktop name the installed program's icon has; the bundled copy serves
// where no icon theme knows it.
const QString kIconName = QStringLiteral("dev.orvane.Orvane");
const QString kBundledIcon = QStringLiteral(":/orvane/icons/dev.orvane.Orvane.svg");

QFont scaledFont(QFont font, double factor) {
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * factor);
    else if (font.pixelSize() > 0)
        font.setPixelSize(qRound(font.pixelSize() * factor));
    return font;
}

QKeySequence ctrl(int key) {
    return QKeySequence(QKeyCombination(Qt::ControlModifier, Qt::Key(key)));
}

}  // namespace

void showActivated(WindowOwner& owner) {
    // On the desktop an application becomes active through one of its windows:
    // activating it for a window means showing that window and activating it.
    owner.show();
    if (QWidget* window = owner.window()) {
        window->raise();
        window->activateWindow();
    }
}

QIcon MenuBarView::icon() {
    initIconResources();
    return QIcon::fromTheme(kIconName, QIcon(kBundledIcon));
}

MenuBarView::MenuBarView(DeskController& deskController, UpdaterService& updater,
                         std::function<void()> terminate, QObject* parent)
    : QObject(parent),
      deskController_(deskController),
      updater_(updater),
      terminate_(std::move(terminate)),
      menu_(std::make_unique<QMenu>()),
      trayIcon_(std::make_unique<QSystemTrayIcon>(icon())) {
    menu_->setTitle(kTitle);
    trayIcon_->setToolTip(kTitle);
    trayIcon_->setContextMenu(menu_.get());
    // A pull-down item: a click opens the menu, as the other button does.
    connect(trayIcon_.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger) menu_->popup(QCursor::pos());
            });
    for (auto changed : {&DeskController::connectionStateChanged,
                         &DeskController::currentHeightChanged, &DeskController::unitSystemChanged})
        connect(&deskController_, changed, this, &MenuBarView::scheduleRefresh);
    rebuild();
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        platform::diagnostic(QStringLiteral("MenuBarView"),
                             QStringLiteral("no system tray available — the menu shows when a "
                                            "tray appears"));
    // Shown also without a tray: the platform puts the icon there once one appears.
    trayIcon_->show();
}

MenuBarView::~MenuBarView() {
    trayIcon_->hide();
    trayIcon_->setContextMenu(nullptr);
}

// Several changes usually come together (state and height after a connect); one
// refresh after them is enough, and an entry is never taken apart while its own
// action still runs.
void MenuBarView::scheduleRefresh() {
    if (refreshPending_) return;
    refreshPending_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            refreshPending_ = false;
            refresh();
        },
        Qt::QueuedConnection);
}

MenuBarView::Layout MenuBarView::layout() const {
    return {int(deskController_.connectionState()), deskController_.currentHeight() > 0};
}

// A desk that moves reports its height some fifty times a second. Every entry
// added or removed makes a desktop shell read the whole menu again, so a new
// height only relabels the height line (and an unchanged text touches nothing);
// the list is built anew only when the entries themselves change.
void MenuBarView::refresh() {
    if (layout() != layout_) {
        rebuild();
        return;
    }
    if (!heightLine_) return;
    const QString text = deskController_.formatHeight(deskController_.currentHeight());
    if (heightLine_->text() != text) heightLine_->setText(text);
}

void MenuBarView::rebuild() {
    layout_ = layout();
    heightLine_ = nullptr;
    discardEntries();
    switch (deskController_.connectionState()) {
        case ConnectionState::neverConnected:
            addNeverConnectedMenu();
            break;
        case ConnectionState::disconnected:
            addDisconnectedMenu();
            break;
        case ConnectionState::connecting:
            addConnectingMenu();
            break;
        case ConnectionState::connected:
            addConnectedMenu();
            break;
    }
}

void MenuBarView::addNeverConnectedMenu() {
    DeskController& controller = deskController_;
    addEntry(*menu_, QStringLiteral("Connect"), [&controller] {
        startMainTask([&controller] { return controller.scanAndConnect(); });
    });
    addFooter(false);
}

void MenuBarView::addDisconnectedMenu() {
    DeskController& controller = deskController_;
    addLastKnownHeader();
    addEntry(*menu_, QStringLiteral("Connect"),
             [&controller] { startMainTask([&controller] { return controller.connect(); }); });
    addFooter(false);
}

void MenuBarView::addConnectingMenu() {
    addLastKnownHeader();
    addText(*menu_, QStringLiteral("Connecting..."));
    addFooter(false);
}

void MenuBarView::addConnectedMenu() {
    DeskController& controller = deskController_;
    addHeader(QStringLiteral("Current Height"), true);

    QMenu* goTo = addSubmenu(QStringLiteral("Go to..."));
    for (const qint64 id : {1, 2})
        addEntry(
            *goTo, QStringLiteral("Preset %1").arg(id),
            [&controller, id] {
                startMainTask([&controller, id] { return controller.goToPreset(id); });
            },
            ctrl(Qt::Key_0 + int(id)));

    QMenu* move = addSubmenu(QStringLiteral("Move..."));
    addEntry(
        *move, QStringLiteral("Up"),
        [&controller] { startMainTask([&controller] { return controller.moveUp(0); }); },
        ctrl(Qt::Key_Up));
    addEntry(
        *move, QStringLiteral("Down"),
        [&controller] { startMainTask([&controller] { return controller.moveDown(0); }); },
        ctrl(Qt::Key_Down));
    move->addSeparator();
    addEntry(
        *move, QStringLiteral("To..."), [] { showActivated(MoveToHeightWindow::shared()); },
        ctrl(Qt::Key_M));

    // The widget is a panel that never takes the focus: the application stays inactive.
    addEntry(
        *menu_, QStringLiteral("Show Widget"), [] { DeskWidgetWindow::shared().toggle(); },
        ctrl(Qt::Key_W));
    addEntry(
        *menu_, QStringLiteral("Info"), [] { showActivated(InfoWindow::shared()); },
        ctrl(Qt::Key_I));
    addEntry(*menu_, QStringLiteral("Disconnect"), [&controller] { controller.disconnect(); });
    addFooter(true);
}

// Shown in the disconnected and connecting lists only once a height is known.
void MenuBarView::addLastKnownHeader() {
    if (deskController_.currentHeight() > 0) addHeader(QStringLiteral("Last Known Height"), false);
}

// The caption is small and secondary. The height line of a connected desk is
// the menu's most prominent text: enabled, so every menu shows it in the primary
// colour (a tray host draws no other emphasis), and larger where Qt draws the
// menu. Choosing it does nothing. The last known height stays secondary.
void MenuBarView::addHeader(const QString& caption, bool current) {
    addText(*menu_, caption)->setFont(scaledFont(menu_->font(), 0.85));
    heightLine_ = addText(*menu_, deskController_.formatHeight(deskController_.currentHeight()));
    QFont heightFont = scaledFont(menu_->font(), 1.3);
    heightFont.setWeight(QFont::DemiBold);
    heightLine_->setFont(heightFont);
    heightLine_->setEnabled(current);
    entries_.push_back(menu_->addSeparator());
}

// The end of every list; only the connected list gives "Settings" a shortcut.
void MenuBarView::addFooter(bool settingsShortcut) {
    entries_.push_back(menu_->addSeparator());
    auto* checkForUpdates = new CheckForUpdatesView(updater_, menu_.get());
    menu_->addAction(checkForUpdates);
    entries_.push_back(checkForUpdates);
    addEntry(
        *menu_, QStringLiteral("Settings"), [] { showActivated(SettingsWindow::shared()); },
        settingsShortcut ? ctrl(Qt::Key_Comma) : QKeySequence());
    addEntry(*menu_, QStringLiteral("Quit"), terminate_, ctrl(Qt::Key_Q));
}

QAction* MenuBarView::addText(QMenu& menu, const QString& text) {
    QAction* action = menu.addAction(text);
    action->setEnabled(false);
    if (&menu == menu_.get()) entries_.push_back(action);
    return action;
}

QAction* MenuBarView::addEntry(QMenu& menu, const QString& text, std::function<void()> action,
                               const QKeySequence& shortcut) {
    QAction* entry = menu.addAction(text);
    entry->setShortcut(shortcut);
    connect(entry, &QAction::triggered, this, [action = std::move(action)] { action(); });
    // A submenu's entries go with their submenu.
    if (&menu == menu_.get()) entries_.push_back(entry);
    return entry;
}

QMenu* MenuBarView::addSubmenu(const QString& title) {
    QMenu* submenu = menu_->addMenu(title);
    entries_.push_back(submenu);
    return submenu;
}

void MenuBarView::discardEntries() {
    for (QObject* entry : entries_) {
        if (auto* action = qobject_cast<QAction*>(entry)) menu_->removeAction(action);
        if (auto* submenu = qobject_cast<QMenu*>(entry)) menu_->removeAction(submenu->menuAction());
        entry->deleteLater();
    }
    entries_.clear();
}

}  // namespace orvane
