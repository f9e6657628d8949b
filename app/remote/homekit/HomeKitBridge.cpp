#include "HomeKitBridge.h"

namespace orvane {

HomeKitBridge& HomeKitBridge::shared() {
    static auto* instance = new HomeKitBridge;  // lives for the process
    return *instance;
}

void HomeKitBridge::start(DeskController&) {}

void HomeKitBridge::stop() {}

}  // namespace orvane
