#pragma once

#include "WindowOwner.h"

namespace orvane {

class MoveToHeightWindow : public WindowOwner {
public:
    static MoveToHeightWindow& shared();

protected:
    std::unique_ptr<QWidget> makeWindow() override;
    QString title() const override;
};

}  // namespace orvane
