#pragma once
// The floating desk widget: a small panel that stays above every window and on
// every workspace, shows the desk's height and offers the two presets and a step
// up and down. It never takes the keyboard focus, neither when shown nor when
// clicked, and it opens where the user last left it. It has no frame from the
// window manager: it is moved by its background and closed by its own button.
// Its widgets by object name: "heightLabel", four "commandButton"s (preset 1,
// preset 2, up, down) and "close".

#include <QPoint>
#include <QPointer>
#include <QWidget>
#include <optional>

#include "ui/WindowOwner.h"

class QLabel;
class QMenu;
class QPushButton;

namespace platform {
class UserDefaults;
}

namespace orvane {

class DeskController;

class DeskWidgetView : public QWidget {
    Q_OBJECT
public:
    explicit DeskWidgetView(DeskController& controller, QWidget* parent = nullptr);

protected:
    // Dragging the background moves the panel.
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QWidget* makeButtons();
    QPushButton* makeButton(const QString& toolTip, QWidget* parent);
    void refresh();

    DeskController& controller_;
    QLabel* height_ = nullptr;
    QList<QPushButton*> buttons_;
    // Where the drag grabbed the panel, relative to its frame, while it is dragged
    // by hand (where the window manager cannot move it for us).
    std::optional<QPoint> dragOffset_;
};

class DeskWidgetWindow : public WindowOwner {
public:
    static DeskWidgetWindow& shared();

    // The panel's frame is kept in defaults under "DeskWidget".
    DeskWidgetWindow(DeskController& controller, platform::UserDefaults& defaults)
        : controller_(controller), defaults_(defaults) {}

    // Hides the panel while it is visible, shows it otherwise.
    void toggle();

    // The menu a right click on the panel opens: the tray's menu, for a desktop
    // that shows no tray, where the panel is the only way in.
    void setContextMenu(QMenu* menu);

protected:
    std::unique_ptr<QWidget> makeWindow() override;
    QString title() const override;
    void configure(QWidget& window) const override;
    // The frame the user left it at, or near the top right corner the very first time.
    void place(QWidget& window) override;
    // In front of every window, without activating the application.
    void bringToFront(QWidget& window) override;

private:
    void saveFrame(const QWidget& window);

    DeskController& controller_;
    platform::UserDefaults& defaults_;
    QPointer<QMenu> contextMenu_;
};

}  // namespace orvane
