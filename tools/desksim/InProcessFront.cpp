/*
 * Puts SimDesk objects behind libhelmor's Adapter and Connection interfaces, so library code
 * drives a simulated desk with no transport in between. InProcessAdapter keeps desks by address,
 * along with one fault set and a counter, all under one mutex. connect hands out an
 * InProcessConnection that keeps references to the adapter and the desk, not copies. Each write
 * first asks the adapter for a fault and only then reaches the desk. Notifications flow the other
 * way, through the callback installed on the desk, which is cleared on disconnect and on
 * destruction.
 */
#include "InProcessFront.h"

#include <thread>

namespace desksim {

class InProcessConnection : public helmor::Connection {
public:
    InProcessConnection(InProcessAdapter& adapter, SimDesk& desk)
        : adapter_(adapter), desk_(desk) {}
    // Clears the desk's notifier so the desk stops calling a callback that belonged to this
    // connection.
    ~InProcessConnection() override { desk_.setNotifier(nullptr); }

    helmor::Error writeCommand(const helmor::Bytes& frame) override {
        // A faulted frame is never handed to the desk.
        if (auto err = adapter_.writeFault(frame)) return err;
        desk_.write(frame);
        return {};
    }

    helmor::Error enableNotifications(helmor::NotifyCallback callback) override {
        if (adapter_.faults().failNotifications)
            return helmor::Error("timeout on enable notifications after 10s");
        desk_.setNotifier(std::move(callback));
        return {};
    }

    helmor::Error disconnect() override {
        desk_.setNotifier(nullptr);
        return {};
    }

private:
    InProcessAdapter& adapter_;
    SimDesk& desk_;
};

void InProcessAdapter::add(SimDesk& desk, std::int16_t rssi) {
    std::lock_guard lock(mu_);
    // Adding a desk whose address is already present replaces the earlier entry.
    desks_[desk.config().address] = {&desk, rssi};
}

void InProcessAdapter::setFaults(InProcessFaults faults) {
    std::lock_guard lock(mu_);
    faults_ = faults;
    // Resetting the counter makes failOpcodeAfter count from this call onwards.
    opcodeWrites_ = 0;
}

helmor::Error InProcessAdapter::writeFault(const helmor::Bytes& frame) {
    std::lock_guard lock(mu_);
    if (faults_.failWrites) return helmor::Error("write FE61: link lost");
    // Byte 2 of the frame is treated as the opcode, so frames shorter than 3 bytes always pass.
    // Example: with failOpcode 5 and failOpcodeAfter 2, the first two frames carrying 5 succeed
    // and raise the counter to 2. Every later one fails, because failures do not advance the
    // counter.
    if (faults_.failOpcode < 0 || frame.size() < 3 || frame[2] != faults_.failOpcode) return {};
    if (opcodeWrites_ >= faults_.failOpcodeAfter) return helmor::Error("write FE61: link lost");
    ++opcodeWrites_;
    return {};
}

InProcessFaults InProcessAdapter::faults() const {
    std::lock_guard lock(mu_);
    return faults_;
}

// The timeout is ignored and the connection is immediate. The model and manufacturer are fixed
// strings.
helmor::Result<helmor::Connected> InProcessAdapter::connect(const std::string& address,
                                                            helmor::Duration) {
    std::lock_guard lock(mu_);
    auto it = desks_.find(address);
    if (it == desks_.end()) return helmor::Error("no simulated desk at " + address);
    helmor::Info info;
    info.deviceName = it->second.desk->config().name;
    info.model = "DESK 1200";
    info.manufacturer = "Yaasa";
    return helmor::Connected{std::make_unique<InProcessConnection>(*this, *it->second.desk), info};
}

helmor::Error InProcessAdapter::scan(helmor::Duration duration, const helmor::ScanCallback& found) {
    // The map is copied under the lock and the callbacks run without it, so a callback can call
    // add without deadlocking. The sleep then takes the full duration even though every desk is
    // already reported.
    std::map<std::string, Entry> desks;
    {
        std::lock_guard lock(mu_);
        desks = desks_;
    }
    for (const auto& [address, entry] : desks) {
        if (found) found(address, entry.desk->config().name, entry.rssi);
    }
    std::this_thread::sleep_for(duration);
    return {};
}

}  // namespace desksim
