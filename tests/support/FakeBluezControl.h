#pragma once
// Steers desksim-bluez from a test through its control interface
// (org.desksim.Control1 at /org/desksim), on a system-bus connection of the
// test's own (DBUS_SYSTEM_BUS_ADDRESS, as tests/support/with-fake-bluez.sh sets).

#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fakebluez {

inline std::string devicePath(const std::string& address) {
    std::string path = "/org/bluez/hci0/dev_" + address;
    for (auto& c : path)
        if (c == ':') c = '_';
    return path;
}

// One connection to the fake; every call waits for its answer.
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
    // Device1.Disconnect the same way: the fake keeps the link 2 s longer.
    void disconnect(const std::string& address) {
        auto device = sdbus::createProxy(*bus_, "org.bluez", devicePath(address));
        device->callMethod("Disconnect").onInterface("org.bluez.Device1");
    }

private:
    std::unique_ptr<sdbus::IConnection> bus_;
    std::unique_ptr<sdbus::IProxy> control_;
};

}  // namespace fakebluez
