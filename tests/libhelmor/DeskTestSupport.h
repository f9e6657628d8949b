/*
 * Gives each test a Desk connected through an in-process adapter to its own simulated desk, and
 * reads back the simulator's record of written frames by opcode. DeskRig owns the simulator, the
 * adapter and the connected desk; it connects in its constructor and disconnects in its
 * destructor. Received collects values that callbacks hand over on other threads and lets a test
 * block until enough have arrived.
 */
#pragma once
// A desk connected to an in-process simulated desk, and helpers to read back
// the frames it wrote.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "CApiScenario.h"
#include "InProcessFront.h"
#include "SimDesk.h"
#include "desk/Desk.h"
#include "desk/Frames.h"

namespace helmor::testing {

// Opcodes of the frames the desk was sent, in order.
inline std::vector<std::uint8_t> opcodesWritten(const desksim::SimDesk& sim) {
    std::vector<std::uint8_t> out;
    // Byte 2 is the opcode, after the two start bytes; at() throws on a frame shorter than three
    // bytes.
    for (const auto& w : sim.written()) out.push_back(w.frame.at(2));
    return out;
}

inline std::vector<desksim::WrittenFrame> framesWritten(const desksim::SimDesk& sim,
                                                        std::uint8_t opcode) {
    std::vector<desksim::WrittenFrame> out;
    for (const auto& w : sim.written())
        if (w.frame.at(2) == opcode) out.push_back(w);
    return out;
}

class DeskRig {
public:
    explicit DeskRig(desksim::SimDesk::Config config = fastDeskConfig(),
                     desksim::Faults faults = {}, desksim::InProcessFaults transportFaults = {})
        : sim(std::move(config)) {
        sim.setFaults(faults);
        adapter.add(sim);
        adapter.setFaults(transportFaults);
        // The connect gets a fixed 1 s timeout; tests check error before they touch desk.
        auto connected = Desk::connectWith(adapter, sim.config().address, std::chrono::seconds(1));
        error = connected.error;
        desk = std::move(connected.value);
    }
    // Disconnects only when the connect produced a desk, and ignores the disconnect's result.
    ~DeskRig() {
        if (desk) (void)desk->disconnect();
    }

    std::vector<std::uint8_t> opcodes() const { return opcodesWritten(sim); }
    std::vector<desksim::WrittenFrame> framesWith(std::uint8_t opcode) const {
        return framesWritten(sim, opcode);
    }
    std::size_t count(std::uint8_t opcode) const { return framesWith(opcode).size(); }

    desksim::SimDesk sim;
    desksim::InProcessAdapter adapter;
    Error error;
    std::shared_ptr<Desk> desk;
};

// Values that callbacks receive on other threads.
template <class T>
class Received {
public:
    void add(T value) {
        std::lock_guard lock(mu_);
        values_.push_back(value);
        cv_.notify_all();
    }
    std::vector<T> values() const {
        std::lock_guard lock(mu_);
        return values_;
    }
    // Blocks until at least count values have arrived or the timeout passes, and returns false in
    // the second case; the predicate also covers spurious wakeups.
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return values_.size() >= count; });
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<T> values_;
};

}  // namespace helmor::testing
