// The C interface end to end through a simulated bridge: the same scenario as
// over the other transports, plus the bridge entry points' own cases.

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "CApiScenario.h"
#include "SimBridgeControl.h"
#include "client/Base64.h"
#include "helmor.h"

namespace bridgetest {
namespace {

// Copies the C error text (empty when null) and then hands it to yaasa_free_string, so an error
// read through this helper is released right after it is read.
std::string take(char* text) {
    std::string s = text ? text : "";
    yaasa_free_string(text);
    return s;
}

// Stop frames written through any stream of the bridge.
std::size_t stopWrites(SimBridgeControl& sim) {
    // Write data is compared in its Base64 form because each logged write carries its payload in
    // "data" as Base64 text; the byte sequence is taken as given.
    const std::string stop = helmor::client::base64Encode({0xF1, 0xF1, 0x2B, 0x00, 0x2B, 0x7E});
    std::size_t n = 0;
    // Each logged message holds its own JSON as text under "text", so it is parsed a second time.
    // A matching write adds one through the bool-to-count conversion. Entries without "data"
    // compare as empty and are not counted.
    for (const auto& m : sim.call("GET", "/_sim/messages")) {
        const auto in = json::parse(m["text"].get<std::string>());
        n += in["type"] == "write" && in.value("data", "") == stop;
    }
    return n;
}

// The desk copies the name, height, speed and report period of the fast config, so the shared
// scenario's expectations about the desk hold here too. The last argument lets the scenario count
// the stop frames that reached the bridge.
TEST(CApiBridgeTest, WholeScenarioThroughTheBridge) {
    SimBridgeControl sim;
    const auto config = helmor::testing::fastDeskConfig();
    sim.addDesk({{"address", "CC:00:00:00:00:01"},
                 {"name", config.name},
                 {"heightMm", config.heightMm},
                 {"speedMmPerSec", config.speedMmPerSec},
                 {"reportPeriodMs", config.reportPeriod.count()}});
    helmor::testing::runCApiScenario(
        [&](char** err) {
            // Returns a handle, or 0 with the error text placed in *err, as the later cases show.
            return yaasa_connect_bridge(sim.url().c_str(), sim.key().c_str(), "CC:00:00:00:00:01",
                                        0, err);
        },
        config, [&] { return stopWrites(sim); });
}

TEST(CApiBridgeTest, OtherSchemesFailAtOnce) {
    char* err = nullptr;
    // A non-http scheme yields handle 0 and an error that quotes the rejected URL.
    EXPECT_EQ(yaasa_connect_bridge("ftp://bridge", "k", "CC:00:00:00:00:02", 0, &err), 0u);
    EXPECT_EQ(take(err), R"(tolvek: base URL must be http or https, got "ftp://bridge")");
    // A null base URL is reported as if it were empty: the scan returns -1 and the message quotes
    // "".
    EXPECT_EQ(yaasa_scan_bridge(nullptr, nullptr, 100, nullptr, nullptr, &err), -1);
    EXPECT_EQ(take(err), R"(tolvek: base URL must be http or https, got "")");
}

TEST(CApiBridgeTest, EmptyKeySendsNoKeyHeader) {
    SimBridgeControl sim;
    // Clearing the request log first means the header check below sees only the requests made by
    // this connect.
    sim.call("DELETE", "/_sim/requests");
    char* err = nullptr;
    // The client's 401 text comes back with a "bridge: " prefix added in front of it.
    EXPECT_EQ(yaasa_connect_bridge(sim.url().c_str(), "", "CC:00:00:00:00:03", 1000, &err), 0u);
    EXPECT_EQ(take(err), "bridge: tolvek: 401 Unauthorized: missing or invalid API key");
    // Every request made during the connect is checked, so none of them may carry the header.
    for (const auto& r : sim.requests()) EXPECT_FALSE(r["headers"].contains("x-api-key"));
}

TEST(CApiBridgeTest, ScanReportsOnTheCallingThread) {
    SimBridgeControl sim;
    // A held desk is reported by the scan with rssi 0 and its configured name.
    sim.addDesk({{"address", "CC:00:00:00:00:04"}, {"name", "Held"}, {"held", true}});
    struct Seen {
        std::thread::id caller = std::this_thread::get_id();
        std::map<std::string, std::pair<int, std::string>> desks;
        bool otherThread = false;
    } seen;
    char* err = nullptr;
    // A lambda without captures converts to a C function pointer, so the test's state travels
    // through the user pointer instead.
    auto cb = [](const char* address, short rssi, const char* name, void* user) {
        auto* s = static_cast<Seen*>(user);
        // The |= keeps the flag set once any callback has run off the calling thread.
        s->otherThread |= std::this_thread::get_id() != s->caller;
        s->desks[address] = {rssi, name};
    };
    // Returns 0 on success. On failure the error is streamed into the assertion message, which
    // also frees it.
    ASSERT_EQ(yaasa_scan_bridge(sim.url().c_str(), sim.key().c_str(), 1000, cb, &seen, &err), 0)
        << take(err);
    // A successful scan leaves the error out-parameter untouched at nullptr.
    EXPECT_EQ(err, nullptr);
    EXPECT_FALSE(seen.otherThread);
    EXPECT_EQ(seen.desks["CC:00:00:00:00:04"], (std::pair<int, std::string>{0, "Held"}));
}

}  // namespace
}  // namespace bridgetest
