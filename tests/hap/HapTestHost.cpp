// hap-test-host: a bridge with one window covering and one switch served by the
// hap library, for controller tests and by hand.
//
//   hap-test-host --store FILE [--port N] [--code NNN-NN-NNN] [--setup-timeout-ms N]
//                 [--max-connections N] [--max-files N]
//
// --max-files lowers the soft limit of open descriptors. Prints "port N" once
// serving. Each controller write is printed as
// "write AID.IID VALUE". Lines on standard input: "set AID.IID VALUE" sets a
// value (and notifies subscribers), "quit" (or end of input) stops.

#include "hap/Database.h"
#include "hap/Hap.h"

#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

namespace {

// Prints every controller write as one line. endl flushes it, so a process driving this host sees
// it at once.
class PrintingDelegate : public hap::DeviceDelegate {
public:
    void characteristicWritten(const std::shared_ptr<hap::Accessory>& accessory,
                               const std::shared_ptr<hap::Service>&,
                               const std::shared_ptr<hap::Characteristic>& c,
                               const hap::Value& value) override {
        std::cout << "write " << accessory->aid() << "." << c->iid() << " "
                  << hap::detail::valueJson(value).dump() << std::endl;
    }
};

// Exit status 2 for bad arguments. --help uses a comma expression to print the same text yet
// return 0.
int usage() {
    std::cerr << "usage: hap-test-host --store FILE [--port N] [--code NNN-NN-NNN]"
                 " [--setup-timeout-ms N] [--max-connections N] [--max-files N]\n";
    return 2;
}

}  // namespace

// Every option takes a value, so a flag given last is a usage error. Numbers are read with atoi,
// so text that is not a number counts as 0.
int main(int argc, char** argv) {
    std::string store, code = "031-45-154";
    unsigned port = 0;
    hap::ServerOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") return usage(), 0;
        if (i + 1 >= argc) return usage();
        if (arg == "--store")
            store = argv[++i];
        else if (arg == "--port")
            port = static_cast<unsigned>(std::atoi(argv[++i]));
        else if (arg == "--code")
            code = argv[++i];
        else if (arg == "--setup-timeout-ms")
            options.pairSetupTimeout = std::chrono::milliseconds(std::atoi(argv[++i]));
        else if (arg == "--max-connections")
            options.maxConnections = static_cast<std::size_t>(std::atoi(argv[++i]));
        else if (arg == "--max-files") {
            // The hard limit read by getrlimit is kept and only the soft limit is set. setrlimit
            // fails when the soft value exceeds the hard one, which ends the program with status
            // 2.
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = static_cast<rlim_t>(std::atoi(argv[++i]));
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return usage();
        } else
            return usage();
    }
    if (store.empty()) return usage();

    auto covering = std::make_shared<hap::WindowCovering>(
        hap::AccessoryInformation{"Desk", "TEST-DESK", "Orvane", "Test", "1.0"});
    auto preset = std::make_shared<hap::Switch>(
        hap::AccessoryInformation{"Preset 1", "TEST-PRESET-1", "Orvane", "Preset", "1.0"});
    // The covering and the switch are served behind one bridge device, with pairings kept in the
    // given store file.
    auto device = std::make_shared<hap::Device>(
        hap::AccessoryInformation{"Orvane Test", "TEST-BRIDGE", "Orvane", "Bridge", "1.0"}, code,
        std::make_shared<hap::PairingStore>(store),
        std::vector<std::shared_ptr<hap::Accessory>>{covering, preset});
    device->setDelegate(std::make_shared<PrintingDelegate>());

    std::string error;
    auto server = hap::Server::start(device, static_cast<std::uint16_t>(port), error, options);
    if (!server) {
        std::cerr << "hap-test-host: " << error << std::endl;
        return 1;
    }
    // The port printed is the one the server reports, not the one requested.
    std::cout << "port " << server->port() << std::endl;

    std::string line;
    // Lines that are not "quit" or a well-formed "set" with a known AID.IID are skipped.
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command, id, value;
        in >> command >> id >> value;
        if (command == "quit") break;
        if (command != "set") continue;
        const auto dot = id.find('.');
        if (dot == std::string::npos) continue;
        const auto found = hap::detail::find(*device, std::stoull(id.substr(0, dot)),
                                             std::stoull(id.substr(dot + 1)));
        if (!found) continue;
        // Parsing without exceptions yields a discarded value for bad JSON. That is neither a
        // boolean nor a number, so nothing is set, yet the "set" line is still printed.
        const auto json = nlohmann::json::parse(value, nullptr, false);
        if (json.is_boolean())
            found->characteristic->setValue(json.get<bool>());
        else if (json.is_number_unsigned())
            found->characteristic->setValue(static_cast<std::uint8_t>(json.get<unsigned>()));
        std::cout << "set " << id << std::endl;
    }
    // Reached on "quit" or at the end of standard input.
    server->stop();
    return 0;
}
