#pragma once
// Helpers for tests that talk to desksim-bluez over a private system bus.

#include <pthread.h>
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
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

// Device1.Connected as the fake reports it, read on a connection of the test's own.
inline bool fakeConnected(const std::string& address) {
    std::string path = "/org/bluez/hci0/dev_" + address;
    for (auto& c : path)
        if (c == ':') c = '_';
    auto bus = sdbus::createSystemBusConnection();
    auto proxy = sdbus::createProxy(*bus, "org.bluez", path);
    return proxy->getProperty("Connected").onInterface("org.bluez.Device1").get<bool>();
}

// Polls the fake until the desk's link is down, for up to the limit.
inline bool fakeDisconnectsWithin(const std::string& address, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (!fakeConnected(address)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

}  // namespace bluez_test
