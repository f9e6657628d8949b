#include "InfoView.h"

namespace orvane {

InfoWindow& InfoWindow::shared() {
    static auto* instance = new InfoWindow;  // lives for the process
    return *instance;
}

std::unique_ptr<QWidget> InfoWindow::makeWindow() {
    return std::make_unique<QWidget>();
}

QString InfoWindow::title() const {
    return QStringLiteral("Info");
}

}  // namespace orvane
