#pragma once
// Helpers for tests that talk to desksim-bluez over a private system bus.

#include <pthread.h>
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace bluez_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline std::string threadName() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A boolean property as the fake reports it, read on a connection of the test's own.
inline bool fakeFlag(const std::string& path, const char* iface, const char* name) {
    auto bus = sdbus::createSystemBusConnection();
    auto proxy = sdbus::createProxy(*bus, "org.bluez", path);
    return proxy->getProperty(name).onInterface(iface).get<bool>();
}

inline std::string devicePath(const std::string& address) {
    std::string path = "/org/bluez/hci0/dev_" + address;
    for (auto& c : path)
        if (c == ':') c = '_';
    return path;
}

inline bool fakeConnected(const std::string& address) {
    return fakeFlag(devicePath(address), "org.bluez.Device1", "Connected");
}

inline bool fakeDiscovering() {
    return fakeFlag("/org/bluez/hci0", "org.bluez.Adapter1", "Discovering");
}

// The fake's own controls (org.desksim.Control1), from a connection of the test's own.
class FakeControl {
public:
    FakeControl()
        : bus_(sdbus::createSystemBusConnection()),
          control_(sdbus::createProxy(*bus_, "org.bluez", "/org/desksim")) {}

    // Out of range: the link drops and a Connect waits until the desk is back.
    void setAway(const std::string& address, bool away) {
        control_->callMethod("SetAway")
            .onInterface("org.desksim.Control1")
            .withArguments(address, away);
    }
    // Frames the desk got on FE61 with the given opcode.
    std::size_t written(const std::string& address, std::uint8_t opcode) {
        std::vector<std::vector<std::uint8_t>> frames;
        control_->callMethod("Written")
            .onInterface("org.desksim.Control1")
            .withArguments(address)
            .storeResultsTo(frames);
        std::size_t n = 0;
        for (const auto& f : frames) n += f.size() > 2 && f[2] == opcode;
        return n;
    }
    // Device1.Connect as another program on the machine would call it.
    void connect(const std::string& address) {
        auto device = sdbus::createProxy(*bus_, "org.bluez", devicePath(address));
        device->callMethod("Connect").onInterface("org.bluez.Device1");
    }

private:
    std::unique_ptr<sdbus::IConnection> bus_;
    std::unique_ptr<sdbus::IProxy> control_;
};

// Polls the condition until it holds, for up to the limit.
template <class Condition>
bool holdsWithin(std::chrono::milliseconds limit, Condition condition) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

inline bool fakeDisconnectsWithin(const std::string& address, std::chrono::milliseconds limit) {
    return holdsWithin(limit, [&] { return !fakeConnected(address); });
}

// Keeps the fake discovering from a connection of the test's own, the way
// another program on the machine may, so advertisements go on after a scan.
class OtherDiscoverer {
public:
    OtherDiscoverer()
        : bus_(sdbus::createSystemBusConnection()),
          adapter_(sdbus::createProxy(*bus_, "org.bluez", "/org/bluez/hci0")) {
        adapter_->callMethod("StartDiscovery").onInterface("org.bluez.Adapter1");
    }
    ~OtherDiscoverer() {
        try {
            adapter_->callMethod("StopDiscovery").onInterface("org.bluez.Adapter1");
        } catch (const sdbus::Error&) {
        }
    }
    OtherDiscoverer(const OtherDiscoverer&) = delete;
    OtherDiscoverer& operator=(const OtherDiscoverer&) = delete;

private:
    std::unique_ptr<sdbus::IConnection> bus_;
    std::unique_ptr<sdbus::IProxy> adapter_;
};

}  // namespace bluez_test
