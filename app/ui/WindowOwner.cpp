/*
 * Keeps one window per owner, built lazily. The first show() makes the window and presents it: it
 * is titled, flagged, fixed to its layout's size, centred and stored before being raised. Later
 * calls only bring the kept window back.
 */
#include "ui/WindowOwner.h"

#include <QApplication>
#include <QLayout>
#include <QScreen>

namespace orvane {

void orderFront(QWidget& window) {
    window.show();
    window.raise();
    // Activates only when this application already has an active window, so another application's
    // focus is never taken.
    if (QApplication::activeWindow()) window.activateWindow();
}

void centreOnScreen(QWidget& window) {
    const QScreen* screen = window.screen();
    if (!screen) return;
    QRect frame = window.frameGeometry();
    // Centres the whole frame, title bar included, within the screen's available area.
    frame.moveCenter(screen->availableGeometry().center());
    window.move(frame.topLeft());
}

void WindowOwner::show() {
    if (window_) {
        bringToFront(*window_);
        return;
    }
    present(makeWindow());
}

void WindowOwner::configure(QWidget& window) const {
    window.setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint);
}

void WindowOwner::place(QWidget& window) {
    centreOnScreen(window);
}

void WindowOwner::bringToFront(QWidget& window) {
    orderFront(window);
}

void WindowOwner::present(std::unique_ptr<QWidget> window) {
    window->setWindowTitle(title());
    configure(*window);
    // Closing must only hide the window, because window_ keeps owning it.
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    // Makes the window follow its layout's size, which keeps it from being resized.
    if (window->layout()) window->layout()->setSizeConstraint(QLayout::SetFixedSize);
    window->adjustSize();
    place(*window);
    window_ = std::move(window);
    bringToFront(*window_);
}

void WindowOwner::discardWindow() {
    if (!window_) return;
    window_->close();
    // release() gives up ownership before deleteLater(), so the window is deleted once its pending
    // events are done and not twice.
    window_.release()->deleteLater();
}

}  // namespace orvane
