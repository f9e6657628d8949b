#pragma once

#include "WindowOwner.h"

namespace orvane {

class InfoWindow : public WindowOwner {
public:
    static InfoWindow& shared();

protected:
    std::unique_ptr<QWidget> makeWindow() override;
    QString title() const override;
};

}  // namespace orvane
