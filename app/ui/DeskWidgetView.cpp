#include "DeskWidgetView.h"

namespace orvane {

DeskWidgetWindow& DeskWidgetWindow::shared() {
    static auto* instance = new DeskWidgetWindow;  // lives for the process
    return *instance;
}

void DeskWidgetWindow::toggle() {
    if (window() && window()->isVisible())
        window()->hide();
    else
        show();
}

std::unique_ptr<QWidget> DeskWidgetWindow::makeWindow() {
    return std::make_unique<QWidget>();
}

QString DeskWidgetWindow::title() const {
    return {};
}

}  // namespace orvane
