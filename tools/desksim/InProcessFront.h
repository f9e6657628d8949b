#pragma once
// The simulated desk behind libhelmor's own Adapter/Connection interfaces, for
// library tests that need no transport at all.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "SimDesk.h"
#include "desk/Transport.h"

namespace desksim {

struct InProcessFaults {
    bool failNotifications = false;  // EnableNotifications returns an error
    bool failWrites = false;         // every WriteCommand fails (a dropped link)
    // Frames with this opcode fail once failOpcodeAfter of them went through (-1: none).
    int failOpcode = -1;
    int failOpcodeAfter = 0;
};

class InProcessAdapter : public helmor::Adapter {
public:
    void add(SimDesk& desk, std::int16_t rssi = -60);
    void setFaults(InProcessFaults faults);
    InProcessFaults faults() const;
    // The error a write of this frame gets under the current faults, counting it.
    helmor::Error writeFault(const helmor::Bytes& frame);

    helmor::Result<helmor::Connected> connect(const std::string& address,
                                              helmor::Duration timeout) override;
    helmor::Error scan(helmor::Duration duration, const helmor::ScanCallback& found) override;

private:
    struct Entry {
        SimDesk* desk;
        std::int16_t rssi;
    };
    mutable std::mutex mu_;
    std::map<std::string, Entry> desks_;
    InProcessFaults faults_;
    int opcodeWrites_ = 0;  // successful writes of faults_.failOpcode
    friend class InProcessConnection;
};

}  // namespace desksim
