#pragma once

namespace orvane {

class DeskController;

// The desk in the Home app: a HomeKit bridge with a window covering and one
// switch per learned preset.
class HomeKitBridge {
public:
    static HomeKitBridge& shared();

    // Does nothing while the bridge runs.
    void start(DeskController& controller);
    void stop();
};

}  // namespace orvane
