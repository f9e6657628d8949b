#include "SettingsView.h"

namespace orvane {

SettingsWindow& SettingsWindow::shared() {
    static auto* instance = new SettingsWindow;  // lives for the process
    return *instance;
}

std::unique_ptr<QWidget> SettingsWindow::makeWindow() {
    return std::make_unique<QWidget>();
}

QString SettingsWindow::title() const {
    return QStringLiteral("Settings");
}

}  // namespace orvane
