#pragma once
// Helpers for tests that talk to desksim-bluez over a private system bus.

#include <pthread.h>
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "FakeBluezControl.h"

namespace bluez_test {

using fakebluez::devicePath;
using fakebluez::FakeControl;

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

inline bool fakeConnected(const std::string& address) {
    return fakeFlag(devicePath(address), "org.bluez.Device1", "Connected");
}

inline bool fakeDiscovering() {
    return fakeFlag("/org/bluez/hci0", "org.bluez.Adapter1", "Discovering");
}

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
