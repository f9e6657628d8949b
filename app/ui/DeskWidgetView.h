#pragma once

#include "WindowOwner.h"

namespace orvane {

class DeskWidgetWindow : public WindowOwner {
public:
    static DeskWidgetWindow& shared();

    // Hides the panel while it is visible, shows it otherwise.
    void toggle();

protected:
    std::unique_ptr<QWidget> makeWindow() override;
    QString title() const override;
};

}  // namespace orvane
