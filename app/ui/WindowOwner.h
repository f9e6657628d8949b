#pragma once
// The owner of one window of the interface. Each window has exactly one owner, a
// main-thread singleton reached through shared(), which keeps the window from its
// first show() to the end of the process: closing only hides it, and the next
// show() brings the same window (with the state of its view) back. show() never
// activates the application: a window comes to the front and takes the keyboard
// only when the application is already active; callers that want it in front of
// other applications activate the application first.

#include <QString>
#include <QWidget>
#include <memory>

namespace orvane {

class WindowOwner {
public:
    virtual ~WindowOwner() = default;

    // Brings the kept window back, or builds it on the first call.
    void show();

    QWidget* window() const { return window_.get(); }

protected:
    // The window with its root view; called once, on the first show().
    virtual std::unique_ptr<QWidget> makeWindow() = 0;
    virtual QString title() const = 0;

    // Titles the window, makes it a closable, non-resizable window, centres it on
    // its screen, brings it to the front and keeps it.
    void present(std::unique_ptr<QWidget> window);
    // Closes the kept window and lets it go (it is deleted once its events are done).
    void discardWindow();

private:
    std::unique_ptr<QWidget> window_;
};

// Brings a window to the front without activating the application.
void orderFront(QWidget& window);

}  // namespace orvane
