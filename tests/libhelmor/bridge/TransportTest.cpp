// The bridge transport (Adapter/Connection) against the simulated bridge.

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "SimBridgeControl.h"
#include "bridge/BridgeAdapter.h"
#include "client/Base64.h"
#include "client/Client.h"

namespace bridgetest {
namespace {

using helmor::Bytes;

// A fixed command frame written to the desk; the tests only compare it with what the simulator
// records.
const Bytes kWake{0xF1, 0xF1, 0x00, 0x00, 0x00, 0x7E};

// Collects FE62 values and lets a test wait for them.
class Notifications {
public:
    // The callback holds a pointer to this object, so the object must outlive any call of it; the
    // lock makes calls from another thread safe.
    helmor::NotifyCallback callback() {
        return [this](const Bytes& v) {
            std::lock_guard lock(mu_);
            values_.push_back(v);
            cv_.notify_all();
        };
    }
    // True once at least n values have arrived, false if timeout passes first; the predicate also
    // covers values that came before the wait began.
    bool waitFor(std::size_t n, helmor::Duration timeout = 5s) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return values_.size() >= n; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Bytes> values_;
};

class TransportTest : public ::testing::Test {
protected:
    // Failure is reported but does not stop the test, which then goes on with the returned value.
    std::unique_ptr<helmor::Adapter> adapter(const std::string& key) {
        auto a = helmor::bridge::NewAdapter(sim.url(), key);
        EXPECT_TRUE(a.ok()) << a.error.text();
        return std::move(a.value);
    }
    std::unique_ptr<helmor::Adapter> adapter() { return adapter(sim.key()); }

    // Looks the desk up by address through the client; the simulator's stream and message routes
    // are keyed by this id.
    std::string deviceId(const std::string& address) {
        auto c = helmor::client::New(sim.url(), sim.key()).value;
        return c.Device(helmor::Clock::now() + 5s, address).value.id;
    }

    // Stream messages of one type sent for the device.
    std::size_t sent(const std::string& id, const std::string& type) {
        std::size_t n = 0;
        // Comparing the json field with a string gives a bool, counted as 0 or 1.
        for (const auto& m : sim.messages(id)) n += m["type"] == type;
        return n;
    }

    SimBridgeControl sim;
};

// Only http and https base URLs are accepted; the error quotes the URL given.
TEST(NewAdapterTest, RejectsOtherSchemes) {
    auto a = helmor::bridge::NewAdapter("ftp://bridge", "");
    EXPECT_EQ(a.error.text(), R"(tolvek: base URL must be http or https, got "ftp://bridge")");
}

// A held desk needs no add step; connect reads its identity, then a write must produce a
// notification on the stream.
TEST_F(TransportTest, ConnectsToAHeldDeskReadsIdentityAndCarriesFrames) {
    sim.addDesk({{"address", "BB:00:00:00:01:01"}, {"name", "Office Desk"}, {"held", true}});
    auto c = adapter()->connect("BB:00:00:00:01:01", 5s);
    ASSERT_TRUE(c.ok()) << c.error.text();
    EXPECT_EQ(c.value.info.deviceName, "Office Desk");
    EXPECT_EQ(c.value.info.manufacturer, "Yaasa");
    EXPECT_EQ(c.value.info.model, "Desk Pro 2");
    EXPECT_EQ(c.value.info.serial, "SIMBB0000000101");
    EXPECT_EQ(c.value.info.firmwareRev, "1.4.2");

    Notifications got;
    // These calls return an error value that is false on success.
    ASSERT_FALSE(c.value.connection->enableNotifications(got.callback()));
    ASSERT_FALSE(c.value.connection->writeCommand(kWake));
    EXPECT_TRUE(got.waitFor(1));
    auto desk = sim.call("GET", "/_sim/desks/BB:00:00:00:01:01");
    // The simulator records each written value base64-encoded; exactly one means the write reached
    // the desk once.
    ASSERT_EQ(desk["written"].size(), 1u);
    EXPECT_EQ(desk["written"][0], helmor::client::base64Encode(kWake));
    EXPECT_FALSE(c.value.connection->disconnect());
}

// Requests are cleared after addDesk, so only those made by connect are counted.
TEST_F(TransportTest, AddsAnUnknownDeskAndWaitsForIt) {
    sim.addDesk({{"address", "BB:00:00:00:02:01"}});
    sim.call("DELETE", "/_sim/requests");
    auto c = adapter()->connect("BB:00:00:00:02:01", 5s);
    ASSERT_TRUE(c.ok()) << c.error.text();
    auto calls = sim.requests("/api/v1/devices");
    // At least three: the lookup, the add, and one or more calls while waiting for the desk.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0]["method"], "GET");
    EXPECT_EQ(calls[0]["target"], "/api/v1/devices/BB:00:00:00:02:01");
    EXPECT_EQ(calls[1]["method"], "POST");
    EXPECT_EQ(json::parse(calls[1]["body"].get<std::string>()),
              json::parse(R"({"address":"BB:00:00:00:02:01","enabled":true})"));
    // No name was given to addDesk, so the simulator's default name comes back.
    EXPECT_EQ(c.value.info.deviceName, "Yaasa Desk");
}

TEST_F(TransportTest, ConnectFailures) {
    // One desk lacks the FE60 service; the other never connects, so connect runs out its deadline.
    sim.addDesk({{"address", "BB:00:00:00:03:01"}, {"fe60", false}, {"held", true}});
    sim.addDesk({{"address", "BB:00:00:00:03:02"}, {"neverConnects", true}});
    struct Case {
        std::string address;
        std::string text;
    };
    const Case cases[] = {
        {"BB:00:00:00:03:01", "bridge: BB:00:00:00:03:01 has no FE60 desk service"},
        {"BB:00:00:00:03:02",
         "bridge: waiting for BB:00:00:00:03:02: context deadline exceeded (last error: "
         "le-connection-abort-by-local)"},
    };
    for (const auto& c : cases) {
        sim.call("DELETE", "/_sim/requests");
        // A short deadline keeps the never-connecting case brief and still shows the last error
        // the bridge reported.
        auto r = adapter()->connect(c.address, 1500ms);
        EXPECT_EQ(r.error.text(), c.text);
        EXPECT_FALSE(r.value.connection);
        // A failed connect must stop before opening any WebSocket.
        EXPECT_TRUE(sim.requests("/ws").empty()) << "no stream may be opened";
    }
    // The lookup for this address answers 500 with a plain-text body, so the error carries only
    // the status line.
    sim.override({{"path", "/api/v1/devices/BB:00:00:00:03:03"},
                  {"status", 500},
                  {"contentType", "text/plain"},
                  {"body", "oops"}});
    EXPECT_EQ(adapter()->connect("BB:00:00:00:03:03", 2s).error.text(),
              "bridge: tolvek: 500 Internal Server Error");
}

TEST_F(TransportTest, ReopensAClosedStreamAndSubscribesAgain) {
    // 1008 and 1000 are both close codes after which the client must reopen on the next use.
    for (int code : {1008, 1000}) {
        SCOPED_TRACE(code);
        // code % 7 gives 0 for 1008 and 6 for 1000, so each round uses a new desk, ...04:00 then
        // ...04:06.
        const std::string address = "BB:00:00:00:04:0" + std::to_string(code % 7);
        sim.addDesk({{"address", address}, {"held", true}});
        auto c = adapter()->connect(address, 5s);
        ASSERT_TRUE(c.ok()) << c.error.text();
        const std::string id = deviceId(address);
        Notifications got;
        ASSERT_FALSE(c.value.connection->enableNotifications(got.callback()));
        // Exactly one stream was open; the server closes it with the given code and reason.
        ASSERT_EQ(sim.closeStreams(id, code, "bye"), 1);
        // Waits up to 200 × 10 ms for the client side of the closed stream to go away before
        // writing.
        for (int i = 0; i < 200 && sim.openStreams(id) > 0; ++i) std::this_thread::sleep_for(10ms);

        ASSERT_FALSE(c.value.connection->writeCommand(kWake));
        // Two subscribes: the first stream's, and the one sent again on the reopened stream since
        // notifications were enabled.
        EXPECT_EQ(sent(id, "subscribe"), 2u);
        EXPECT_EQ(sent(id, "write"), 1u);
        // Two WebSocket requests: the connect and one reopen.
        EXPECT_EQ(sim.requests("/" + id + "/ws").size(), 2u);
        EXPECT_TRUE(got.waitFor(1)) << "notifications flow on the new stream";
        EXPECT_FALSE(c.value.connection->disconnect());
    }
}

// Four writes racing after the stream was closed must lead to one reopen, not one per writer.
TEST_F(TransportTest, ConcurrentWritersShareOneReopenedStream) {
    const std::string address = "BB:00:00:00:05:01";
    sim.addDesk({{"address", address}, {"held", true}});
    auto c = adapter()->connect(address, 5s);
    ASSERT_TRUE(c.ok()) << c.error.text();
    const std::string id = deviceId(address);
    ASSERT_EQ(sim.closeStreams(id, 1000), 1);
    for (int i = 0; i < 200 && sim.openStreams(id) > 0; ++i) std::this_thread::sleep_for(10ms);

    std::vector<std::thread> writers;
    std::vector<helmor::Error> errors(4);
    // Each thread writes into its own element; the vector is not resized while they run, so the
    // references stay valid.
    for (auto& e : errors)
        writers.emplace_back([&] { e = c.value.connection->writeCommand(kWake); });
    for (auto& t : writers) t.join();
    for (const auto& e : errors) EXPECT_FALSE(e) << e.text();
    // One WebSocket request from connect, one from the shared reopen.
    EXPECT_EQ(sim.requests("/" + id + "/ws").size(), 2u);
    EXPECT_EQ(sim.openStreams(id), 1);
}

// Requests are cleared after disconnect, so anything recorded later came from the calls below.
TEST_F(TransportTest, WritesAfterDisconnectFailWithoutTouchingTheNetwork) {
    const std::string address = "BB:00:00:00:06:01";
    sim.addDesk({{"address", address}, {"held", true}});
    auto c = adapter()->connect(address, 5s);
    ASSERT_TRUE(c.ok()) << c.error.text();
    const std::string id = deviceId(address);
    EXPECT_FALSE(c.value.connection->disconnect());
    sim.call("DELETE", "/_sim/requests");
    EXPECT_EQ(c.value.connection->writeCommand(kWake).text(), "tolvek: stream closed");
    Notifications got;
    EXPECT_EQ(c.value.connection->enableNotifications(got.callback()).text(),
              "tolvek: stream closed");
    EXPECT_TRUE(sim.requests().empty());
    EXPECT_TRUE(sim.messages(id).empty());
    EXPECT_EQ(sim.openStreams(id), 0);
}

// The held desk is reported with rssi 0 instead of its configured -40; the desk without FE60 is
// not reported at all.
TEST_F(TransportTest, ScanReportsHeldAndAdvertisingDesksOnce) {
    sim.addDesk(
        {{"address", "BB:00:00:00:07:01"}, {"name", "Held"}, {"held", true}, {"rssi", -40}});
    sim.addDesk({{"address", "BB:00:00:00:07:02"}, {"name", "Nearby"}, {"rssi", -67}});
    sim.addDesk({{"address", "BB:00:00:00:07:03"}, {"name", "Lamp"}, {"fe60", false}});
    sim.call("DELETE", "/_sim/requests");
    std::map<std::string, std::vector<int>> seen;
    std::map<std::string, std::string> names;
    // The callback must run on the thread that called scan.
    const auto caller = std::this_thread::get_id();
    auto err = adapter()->scan(
        3s, [&](const std::string& address, const std::string& name, std::int16_t rssi) {
            EXPECT_EQ(std::this_thread::get_id(), caller);
            seen[address].push_back(rssi);
            names[address] = name;
        });
    ASSERT_FALSE(err) << err.text();
    // A vector of one value shows each desk is reported only once during the 3 s scan.
    EXPECT_EQ(seen["BB:00:00:00:07:01"], std::vector<int>{0});
    EXPECT_EQ(names["BB:00:00:00:07:01"], "Held");
    EXPECT_EQ(seen["BB:00:00:00:07:02"], std::vector<int>{-67});
    EXPECT_EQ(names["BB:00:00:00:07:02"], "Nearby");
    EXPECT_FALSE(seen.count("BB:00:00:00:07:03"));

    auto starts = sim.requests("/api/v1/scan");
    ASSERT_FALSE(starts.empty());
    EXPECT_EQ(starts[0]["method"], "POST");
    // The scan starts with a POST of the duration in seconds; every later request to this path is
    // a status poll.
    EXPECT_EQ(starts[0]["body"], R"({"duration":3})");
    const auto polls = starts.size() - 1;
    // Polls are expected about every 500 ms during the 3 s scan; with request times 4 to 7 fit.
    EXPECT_GE(polls, 4u);  // 3 s at one poll per 500 ms, less the request times
    EXPECT_LE(polls, 7u);
}

// Each override fails one step of scan in turn: listing devices, starting the scan, then reading
// its status.
TEST_F(TransportTest, ScanFailures) {
    sim.override({{"method", "GET"}, {"path", "/api/v1/devices"}, {"status", 503}});
    EXPECT_EQ(adapter()->scan(1s, nullptr).text(),
              "bridge: list devices: tolvek: 503 Service Unavailable");
    sim.override({{"method", "POST"},
                  {"path", "/api/v1/scan"},
                  {"status", 409},
                  {"body", R"({"title":"Busy","detail":"scan running"})"}});
    EXPECT_EQ(adapter()->scan(1s, nullptr).text(),
              "bridge: start scan: tolvek: 409 Busy: scan running");
    // "[1" is cut-off JSON, so the error only has to begin with the scan prefix.
    sim.override({{"method", "GET"}, {"path", "/api/v1/scan"}, {"status", 200}, {"body", "[1"}});
    EXPECT_EQ(adapter()->scan(1s, nullptr).text().rfind("bridge: scan: ", 0), 0u);
    // A wrong key fails the first step, the device listing, with 401.
    EXPECT_EQ(adapter("wrong")->scan(1s, nullptr).text(),
              "bridge: list devices: tolvek: 401 Unauthorized: missing or invalid API key");
}

}  // namespace
}  // namespace bridgetest
