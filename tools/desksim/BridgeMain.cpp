// desksim-bridge: the simulated Tolvek bridge as a program, for tests and for
// running the application by hand without a bridge or a desk.

#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "SimBridge.h"

namespace {

// Printed whole by --help and after every argument error. Besides the options it lists the /_sim
// test control routes that SimBridge answers, so this text has to change whenever those routes or
// their JSON fields do.
constexpr const char* kUsage = R"(usage: desksim-bridge [options]

Serves the Tolvek bridge API (REST under /api/v1/ and the per-device WebSocket)
on 127.0.0.1 with simulated Yaasa desks behind it. Prints the port on the first
line of standard output once it listens.

  --port N              port to listen on; 0 (default) picks a free one
  --api-key KEY         key every request must carry in X-API-Key (default: none)
  --prefix PATH         also serve the API under PATH, e.g. /bridge
  --desk ADDR[=NAME]    a desk in range (repeatable; default C0:FF:EE:00:00:01=Yaasa Desk)
  --held ADDR[=NAME]    a desk in range that the bridge already holds, connected
  --no-fe60 ADDR[=NAME] a device in range without the desk service FE60
  --never-connects ADDR the device at ADDR never connects (stays "connecting" with lastError)
  --connect-delay-ms N  time from enabling a device to "connected" (default 150)
  --reply-delay-ms N    delay added to every REST reply (default 0)
  --speed-mm-s N        travel speed of the simulated desks (default 35)
  --report-ms N         height report period while moving (default 100)

Test control routes (no key needed), JSON bodies:
  GET/DELETE /_sim/requests            recorded requests (method, target, headers, body);
                                       DELETE also clears the stream messages
  GET  /_sim/messages                  stream messages received from clients
  POST /_sim/desks                     add or change a desk: {"address", "name", "rssi",
                                       "fe60", "held", "neverConnects", "connectError",
                                       "hello" ("hello", "nodevice" or another type),
                                       "slowMs": {"<uuid>": ms}, and for a new desk
                                       "heightMm", "speedMmPerSec", "reportPeriodMs"}
  GET  /_sim/desks/<addr>              the simulated desk: heightMm, moving, written frames
  POST /_sim/streams/<id|addr>/close   close its streams: {"code": 1000|1008, "reason"}
  POST /_sim/streams/<id|addr>/send    send the raw body as one text message to its streams
  POST /_sim/overrides                 answer the next matching request(s) instead:
                                       {"method", "path" (trailing * = prefix), "status",
                                        "contentType", "body", "times" (-1: always), "delayMs"}
  DELETE /_sim/overrides               drop all overrides
  POST /_sim/options                   {"replyDelayMs", "connectDelayMs"}
)";

// Splits at the first '=', so "C0:FF:EE:00:00:02=Side Desk" gives address "C0:FF:EE:00:00:02" and
// name "Side Desk". Without '=', the whole argument is the address and the name keeps
// AirDeskOptions' default. The address is not checked here.
desksim::AirDeskOptions deskFrom(const std::string& arg) {
    desksim::AirDeskOptions o;
    const auto eq = arg.find('=');
    o.address = arg.substr(0, eq);
    if (eq != std::string::npos) o.name = arg.substr(eq + 1);
    return o;
}

// Exit status 2 marks a usage error, which keeps it apart from status 1 for a failed listen.
int fail(const std::string& text) {
    std::cerr << "desksim-bridge: " << text << "\n" << kUsage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    desksim::BridgeOptions options;
    unsigned short port = 0;
    std::vector<desksim::AirDeskOptions> desks;
    std::vector<std::string> neverConnects;
    desksim::SimDesk::Config deskConfig;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--help" || arg == "-h") {
                std::cout << kUsage;
                return 0;
            }
            // Every option except --help takes exactly one value. A last option with nothing after
            // it is rejected before its name is looked at, so a misspelt option at the end reports
            // a missing value.
            if (i + 1 >= argc) return fail("missing value for " + arg);
            const std::string value = argv[++i];
            if (arg == "--port") {
                port = static_cast<unsigned short>(std::stoul(value));
            } else if (arg == "--api-key") {
                options.apiKey = value;
            } else if (arg == "--prefix") {
                options.prefix = value;
            } else if (arg == "--desk" || arg == "--held" || arg == "--no-fe60") {
                auto desk = deskFrom(value);
                desk.held = arg == "--held";
                desk.fe60 = arg != "--no-fe60";
                desks.push_back(desk);
            } else if (arg == "--never-connects") {
                neverConnects.push_back(value);
            } else if (arg == "--connect-delay-ms") {
                options.connectDelay = std::chrono::milliseconds(std::stoi(value));
            } else if (arg == "--speed-mm-s") {
                deskConfig.speedMmPerSec = std::stod(value);
            } else if (arg == "--report-ms") {
                deskConfig.reportPeriod = std::chrono::milliseconds(std::stoi(value));
            } else if (arg == "--reply-delay-ms") {
                options.replyDelay = std::chrono::milliseconds(std::stoi(value));
            } else {
                return fail("unknown option " + arg);
            }
        }
    } catch (const std::exception&) {
        // std::stoul, std::stoi and std::stod throw invalid_argument or out_of_range on bad text,
        // and every such error ends up here with one message.
        return fail("invalid number in the options");
    }
    // With no desk option there is exactly one desk, built from AirDeskOptions' defaults, which
    // the usage text describes as C0:FF:EE:00:00:01 named "Yaasa Desk".
    if (desks.empty()) desks.push_back(desksim::AirDeskOptions{});
    // Done after all options are parsed, so --speed-mm-s, --report-ms and --never-connects reach
    // every desk whatever order they were given in. Addresses are compared ignoring case, so
    // "c0:ff:ee:00:00:01" marks "C0:FF:EE:00:00:01".
    for (auto& desk : desks) {
        desk.desk = deskConfig;
        for (const auto& address : neverConnects)
            if (strcasecmp(address.c_str(), desk.address.c_str()) == 0) desk.neverConnects = true;
    }

    boost::asio::io_context ioc;
    desksim::SimBridge bridge(ioc, options);
    // The desks are added before listen, so they exist by the time the first request can arrive.
    for (const auto& desk : desks) bridge.addDesk(desk);
    try {
        // A requested port of 0 lets listen choose a free port. The returned value is the port
        // actually bound, and it replaces the one from the options.
        port = bridge.listen(port);
    } catch (const std::exception& e) {
        std::cerr << "desksim-bridge: listen: " << e.what() << "\n";
        return 1;
    }
    // std::endl flushes, so a test that reads stdout gets the port as soon as the bridge listens.
    // The human-readable notice goes to stderr, which keeps stdout down to this one line.
    std::cout << port << std::endl;
    std::cerr << "[desksim-bridge] listening on http://127.0.0.1:" << port << "\n";
    boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
    // SIGINT or SIGTERM stops the io_context, so run() returns and the program exits with status
    // 0.
    signals.async_wait([&](const boost::system::error_code&, int) { ioc.stop(); });
    ioc.run();
    return 0;
}
