#pragma once

#include <QString>

namespace orvane {

class DeskController;

// The desk in the Home app: a HomeKit bridge with a window covering and one
// switch per learned preset.
class HomeKitBridge {
public:
    static HomeKitBridge& shared();

    // The code controllers enter to pair (NNN-NN-NNN); fixed for the process.
    QString setupCode() const { return setupCode_; }
    bool isAvailable() const { return true; }

    // Does nothing while the bridge runs.
    void start(DeskController& controller);
    void stop();

private:
    QString setupCode_;
};

}  // namespace orvane
