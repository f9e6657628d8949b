#include "WindowOwner.h"

#include <QApplication>
#include <QLayout>
#include <QScreen>

namespace orvane {

void orderFront(QWidget& window) {
    window.show();
    window.raise();
    if (QApplication::activeWindow()) window.activateWindow();
}

void WindowOwner::show() {
    if (window_) {
        orderFront(*window_);
        return;
    }
    present(makeWindow());
}

void WindowOwner::present(std::unique_ptr<QWidget> window) {
    window->setWindowTitle(title());
    window->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowCloseButtonHint);
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    if (window->layout()) window->layout()->setSizeConstraint(QLayout::SetFixedSize);
    window->adjustSize();
    if (const QScreen* screen = window->screen()) {
        QRect frame = window->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
    window_ = std::move(window);
    orderFront(*window_);
}

void WindowOwner::discardWindow() {
    if (!window_) return;
    window_->close();
    window_.release()->deleteLater();
}

}  // namespace orvane
