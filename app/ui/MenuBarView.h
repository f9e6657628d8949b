#pragma once
// The tray item and its menu: the user's view of the desk's height and the door
// to every window. The menu offers one of four item lists, one per connection
// state of the controller; it follows the controller's state, height and unit
// and holds no state of its own.
//
// Menus on a tray cannot style single items, so the header (a caption over the
// height) is two text items.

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

    // The icon of the tray item: the theme's, or the one bundled with the program.
    static QIcon icon();

private:
    void scheduleRefresh();
    void refresh();
    void rebuild();
    void addNeverConnectedMenu();
    void addDisconnectedMenu();
    void addConnectingMenu();
    void addConnectedMenu();
    void addLastKnownHeader();
    void addHeader(const QString& caption, bool current);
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
    // What decides which entries the current list has.
    struct Layout {
        int state = -1;
        bool heightKnown = false;
        bool operator==(const Layout&) const = default;
    };
    Layout layout() const;
    Layout layout_;
    // The header's height line, when the current list has one.
    QAction* heightLine_ = nullptr;
    bool refreshPending_ = false;
};

// Activates the application and then shows the owner's window in front.
void showActivated(WindowOwner& owner);

}  // namespace orvane
