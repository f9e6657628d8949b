#include "MoveToHeightView.h"

namespace orvane {

MoveToHeightWindow& MoveToHeightWindow::shared() {
    static auto* instance = new MoveToHeightWindow;  // lives for the process
    return *instance;
}

std::unique_ptr<QWidget> MoveToHeightWindow::makeWindow() {
    return std::make_unique<QWidget>();
}

QString MoveToHeightWindow::title() const {
    return QStringLiteral("Move to Height");
}

}  // namespace orvane
