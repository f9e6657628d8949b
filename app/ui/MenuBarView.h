#pragma once
// The tray item and its menu: the user's view of the desk's height and the door
// to every window. The menu offers one of four item lists, one per connection
// state of the controller, and is rebuilt whenever the controller publishes a
// change of the state, the height or the unit; it holds no state of its own.
//
// Menus on a tray cannot style single items, so the header (a caption over the
// height) is two disabled text items.

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <vector>

namespace orvane {

class DeskController;
class UpdaterService;
class WindowOwner;

class MenuBarView : public QObject {
    Q_OBJECT
public:
    // terminate ends the application (the menu's "Quit").
    MenuBarView(DeskController& deskController, UpdaterService& updater,
                std::function<void()> terminate, QObject* parent = nullptr);
    ~MenuBarView() override;

    QMenu& menu() { return *menu_; }
    QSystemTrayIcon& trayIcon() { return *trayIcon_; }

    // The icon of the tray item: the theme's, or the one bundled with the program.
    static QIcon icon();

private:
    void scheduleRebuild();
    void rebuildIfChanged();
    void rebuild();
    void addNeverConnectedMenu();
    void addDisconnectedMenu();
    void addConnectingMenu();
    void addConnectedMenu();
    void addLastKnownHeader();
    void addHeader(const QString& caption);
    void addFooter(bool settingsShortcut);
    QAction* addText(QMenu& menu, const QString& text);
    QAction* addEntry(QMenu& menu, const QString& text, std::function<void()> action,
                      const QKeySequence& shortcut = {});
    QMenu* addSubmenu(const QString& title);
    void discardEntries();

    DeskController& deskController_;
    UpdaterService& updater_;
    std::function<void()> terminate_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> trayIcon_;
    // What the current list is made of; replaced on every rebuild.
    std::vector<QObject*> entries_;
    // What the current list was built from.
    struct Shown {
        int state = -1;
        QString height;
        bool heightKnown = false;
        bool operator==(const Shown&) const = default;
    };
    Shown shown() const;
    Shown shown_;
    bool rebuildPending_ = false;
};

// Activates the application and then shows the owner's window in front.
void showActivated(WindowOwner& owner);

}  // namespace orvane
