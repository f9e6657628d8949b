#pragma once

#include "WindowOwner.h"

namespace orvane {

class SettingsWindow : public WindowOwner {
public:
    static SettingsWindow& shared();

protected:
    std::unique_ptr<QWidget> makeWindow() override;
    QString title() const override;
};

}  // namespace orvane
