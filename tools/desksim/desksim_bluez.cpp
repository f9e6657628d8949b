// desksim-bluez: the fake BlueZ daemon, for tests and for running Orvane
// without a desk. Start a private system bus, point DBUS_SYSTEM_BUS_ADDRESS at
// it and run this (tests/support/with-fake-bluez.sh does both).
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "FakeBluez.h"

namespace {
desksim::FakeBluez* running = nullptr;
void onSignal(int) {
    if (running) running->stop();
}
}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    for (const auto& a : args) {
        if (a == "--help" || a == "-h") {
            std::fputs(desksim::kFakeBluezUsage, stdout);
            return 0;
        }
    }
    auto parsed = desksim::parseFakeBluezOptions(args);
    if (auto* err = std::get_if<std::string>(&parsed)) {
        std::fprintf(stderr, "desksim-bluez: %s\n%s", err->c_str(), desksim::kFakeBluezUsage);
        return 2;
    }
    try {
        desksim::FakeBluez fake(std::get<desksim::FakeBluezOptions>(parsed));
        running = &fake;
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
        const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        std::printf("[desksim-bluez] ready: org.bluez on %s\n", bus ? bus : "the system bus");
        std::fflush(stdout);
        fake.run();
        running = nullptr;
    } catch (const sdbus::Error& e) {
        std::fprintf(stderr, "desksim-bluez: %s\n", e.what());
        return 1;
    }
    return 0;
}
