// The bridge API client against the simulated bridge over real sockets.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <optional>
#include <thread>

#include "SimBridgeControl.h"
#include "client/Base64.h"
#include "client/Client.h"

namespace bridgetest {
namespace {

using helmor::Clock;
using helmor::client::Client;
using helmor::client::Event;

// Turns a relative duration into an absolute deadline, fixed at the moment the argument is
// evaluated.
helmor::client::Deadline in(helmor::Duration d) {
    return Clock::now() + d;
}

class ClientTest : public ::testing::Test {
protected:
    // A rejected base URL or key is recorded as a test failure instead of aborting, and c.value is
    // returned even then.
    Client client(const std::string& base, const std::string& key) {
        auto c = helmor::client::New(base, key);
        EXPECT_TRUE(c.ok()) << c.error.text();
        return c.value;
    }
    // The default client uses the fixture simulator's own URL and key.
    Client client() { return client(sim.url(), sim.key()); }

    // A desk the bridge already holds; returns its device id.
    std::string heldDesk(const std::string& address, json extra = json::object()) {
        // The address and the held flag are set on top of extra, so any values the caller gives
        // for them are overridden. The desk is then looked up by its address, and the id the
        // bridge reports is returned, which is empty if the lookup failed.
        extra["address"] = address;
        extra["held"] = true;
        sim.addDesk(extra);
        auto d = client().Device(in(5s), address);
        EXPECT_TRUE(d.ok()) << d.failure.text();
        return d.value.id;
    }

    // Each test gets a fresh fixture, and with it its own simulated bridge.
    SimBridgeControl sim;
};

TEST(NormalizeUUIDTest, CanonicalFormsAndErrors) {
    struct Case {
        const char* in;
        const char* out;  // nullptr: fails with the error text below
        const char* error;
    };
    // The cases cover these rules. Four or eight hex digits expand into the Bluetooth base UUID.
    // Surrounding whitespace and a lowercase 0x prefix are stripped, but "0X" is not; its error
    // shows the lowercased input. Thirty-two undashed digits gain dashes. Output is always
    // lowercase. A bad digit is reported in the expanded form. Quotes inside the input are escaped
    // in the message.
    const Case cases[] = {
        {"FE60", "0000fe60-0000-1000-8000-00805f9b34fb", nullptr},
        {" \t0xFE61 \n", "0000fe61-0000-1000-8000-00805f9b34fb", nullptr},
        {"0000FE62", "0000fe62-0000-1000-8000-00805f9b34fb", nullptr},
        {"0000FE6300001000800000805F9B34FB", "0000fe63-0000-1000-8000-00805f9b34fb", nullptr},
        {"0000180A-0000-1000-8000-00805F9B34FB", "0000180a-0000-1000-8000-00805f9b34fb", nullptr},
        {"0XFE61", nullptr, R"(tolvek: invalid UUID "0xfe61")"},
        {"", nullptr, R"(tolvek: invalid UUID "")"},
        {"fe6g", nullptr, R"(tolvek: invalid UUID "0000fe6g-0000-1000-8000-00805f9b34fb")"},
        {"0000fe60-0000-1000-8000-00805f9b34f", nullptr,
         R"(tolvek: invalid UUID "0000fe60-0000-1000-8000-00805f9b34f")"},
        {"0000fe600-000-1000-8000-00805f9b34fb", nullptr,
         R"(tolvek: invalid UUID "0000fe600-000-1000-8000-00805f9b34fb")"},
        {"fe\"60", nullptr, R"(tolvek: invalid UUID "fe\"60")"},
    };
    // Failure cases check only the error text, not r.value.
    for (const auto& c : cases) {
        auto r = helmor::client::NormalizeUUID(c.in);
        if (c.out) {
            EXPECT_TRUE(r.ok()) << c.in << ": " << r.error.text();
            EXPECT_EQ(r.value, c.out) << c.in;
        } else {
            EXPECT_EQ(r.error.text(), c.error) << c.in;
        }
    }
}

// HasService normalizes the query but compares it with the stored texts as they are. The canonical
// stored entry matches "FE60", stored entries in any other form never match, and an invalid query
// matches nothing.
TEST(RecordsTest, HasServiceComparesWithTheCanonicalText) {
    helmor::client::ScanResult r;
    r.serviceUuids = {"0000fe60-0000-1000-8000-00805f9b34fb"};
    EXPECT_TRUE(r.HasService("FE60"));
    EXPECT_FALSE(r.HasService("not a uuid"));
    r.serviceUuids = {"FE60", "0000FE60-0000-1000-8000-00805F9B34FB"};
    EXPECT_FALSE(r.HasService("fe60"));
}

// Member names match regardless of case, unknown members such as "extra" are ignored, and null
// leaves a string empty. The +02:00 offset is applied, so 07:08:09.5+02:00 becomes 05:08:09.5Z,
// which is 1714972089.5 s after the epoch.
TEST(RecordsTest, ReadingIsCaseInsensitiveAndToleratesAbsentMembers) {
    helmor::client::Device d;
    auto err = decode(json::parse(R"({"ID":"d1","Address":"A","STATE":"connected","extra":1,
        "lastError":null,"createdAt":"2024-05-06T07:08:09.5+02:00"})"),
                      d);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(d.id, "d1");
    EXPECT_EQ(d.address, "A");
    EXPECT_EQ(d.state, "connected");
    EXPECT_EQ(d.lastError, "");
    EXPECT_EQ(d.createdAt.time_since_epoch(),
              std::chrono::seconds(1714972089) + std::chrono::milliseconds(500));
    // Decoding returns a truthy error on a type mismatch (text for a bool), on an unparseable time
    // and on an rssi of 40000, which is out of range for that member.
    EXPECT_TRUE(decode(json::parse(R"({"enabled":"yes"})"), d));
    EXPECT_TRUE(decode(json::parse(R"({"createdAt":"yesterday"})"), d));
    helmor::client::ScanResult r;
    EXPECT_TRUE(decode(json::parse(R"({"rssi":40000})"), r));
}

// A time point holds nanoseconds in 64 bits: the dates beyond either end are decoding
// errors, not times wrapped around into the other end of the range.
TEST(RecordsTest, TimesOutsideWhatATimePointHoldsAreRefused) {
    using std::chrono::nanoseconds;
    // These are the int64 nanosecond extremes: 2262-04-11T23:47:16.854775807Z and
    // 1677-09-21T00:12:43.145224192Z, which the table checks one nanosecond beyond.
    constexpr auto latest = std::numeric_limits<std::int64_t>::max();
    constexpr auto earliest = std::numeric_limits<std::int64_t>::min();
    // The offset is applied before the range check. 2262-04-12T01:00+02:00 is 2262-04-11T23:00Z,
    // which is 9223369200 s and inside the range even though its local date lies past the limit.
    // The mirrored -02:00 case likewise lands at 01:00Z on 1677-09-21, still after the earliest
    // point.
    const struct {
        const char* text;
        std::optional<std::int64_t> nanosSinceEpoch;
    } cases[] = {
        {"2262-04-11T23:47:16.854775807Z", latest},
        {"2262-04-11T23:47:16.854775808Z", std::nullopt},
        {"2262-04-12T00:00:00Z", std::nullopt},
        {"2262-04-12T01:00:00+02:00", 9223369200LL * 1'000'000'000},
        {"4048-05-06T07:08:09Z", std::nullopt},
        {"9999-12-31T23:59:59.999999999Z", std::nullopt},
        {"1677-09-21T00:12:43.145224192Z", earliest},
        {"1677-09-21T00:12:43.145224191Z", std::nullopt},
        {"1677-09-21T00:12:43Z", std::nullopt},
        {"1677-09-20T23:00:00-02:00", -9223369200LL * 1'000'000'000},
        {"1600-01-01T00:00:00Z", std::nullopt},
        {"0000-01-01T00:00:00Z", std::nullopt},
    };
    // SCOPED_TRACE labels any failure with the input text, and the presence of a result must agree
    // before the nanoseconds are compared.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto time = helmor::client::parseTime(c.text);
        ASSERT_EQ(time.has_value(), c.nanosSinceEpoch.has_value());
        if (time) {
            EXPECT_EQ(time->time_since_epoch(), nanoseconds(*c.nanosSinceEpoch));
        }
    }
    // A decode error names the record and member path and quotes the refused text.
    helmor::client::Device d;
    const auto err = decode(json::parse(R"({"id":"d1","createdAt":"4048-05-06T07:08:09Z"})"), d);
    EXPECT_EQ(err.text(), R"(json: Device.createdAt: invalid time "4048-05-06T07:08:09Z")");
    helmor::client::WsOut message;
    EXPECT_TRUE(decode(json::parse(R"({"type":"state","time":"1600-01-01T00:00:00Z"})"), message));
}

TEST(RecordsTest, Base64RoundTripsAndRejectsBadText) {
    // The inputs cover empty, one and two leftover bytes (which need padding), and lengths three
    // and four.
    for (const auto& bytes :
         std::vector<helmor::Bytes>{{}, {1}, {1, 2}, {0xF1, 0xF1, 0x00}, {255, 0, 7, 9}}) {
        auto back = helmor::client::base64Decode(helmor::client::base64Encode(bytes));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, bytes);
    }
    // Two bytes encode to three characters plus one '='.
    EXPECT_EQ(helmor::client::base64Encode({'Y', 'a'}), "WWE=");
    // Padding only at the end, no blanks, no line breaks, nothing outside the alphabet.
    for (const char* bad : {"WWE", "W=E=", "WW?=", "====", "W===", "WWE=WWE=", " WE=", "WE= ",
                            "WW\n=", "WW-_", "WWE=\n"})
        EXPECT_FALSE(helmor::client::base64Decode(bad)) << bad;
}

// The scheme check ignores case, so "HTTPS" passes, and an empty key is allowed. A URL without a
// scheme is refused with the input quoted exactly as given. A malformed host also fails, though
// its text is not checked.
TEST(NewTest, AcceptsOnlyHttpAndHttps) {
    EXPECT_TRUE(helmor::client::New("HTTPS://bridge.local:8443/", "").ok());
    for (const char* base : {"ftp://bridge.local", "ws://127.0.0.1:1", "bridge.local"}) {
        auto c = helmor::client::New(base, "k");
        EXPECT_EQ(c.error.text(),
                  std::string("tolvek: base URL must be http or https, got \"") + base + "\"");
    }
    EXPECT_TRUE(helmor::client::New("http://[::1", "").error);
}

// The request log is cleared after heldDesk, so exactly three calls are recorded. Trailing slashes
// on the base are dropped, so "///" still yields /api/v1/devices/.... The x-api-key header is sent
// only for a non-empty key, and content-type appears only with a body. StartScan of 1s posts
// {"duration":1}.
TEST_F(ClientTest, BuildsUrlsAndHeaders) {
    heldDesk("AA:00:00:00:01:01");
    sim.call("DELETE", "/_sim/requests");
    auto withSlashes = client(sim.url() + "///", sim.key());
    ASSERT_TRUE(withSlashes.Device(in(5s), "AA:00:00:00:01:01").ok());
    ASSERT_TRUE(withSlashes.StartScan(in(5s), 1s).ok());
    auto noKey = client(sim.url() + "/", "");
    auto refused = noKey.Device(in(5s), "AA:00:00:00:01:01");
    EXPECT_EQ(refused.failure.text(), "tolvek: 401 Unauthorized: missing or invalid API key");
    // The HTTP status stays available apart from the text.
    EXPECT_EQ(refused.failure.status(), 401);

    auto calls = sim.requests();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0]["target"], "/api/v1/devices/AA:00:00:00:01:01");
    EXPECT_EQ(calls[0]["headers"]["x-api-key"], sim.key());
    EXPECT_EQ(calls[0]["headers"]["accept"], "application/json");
    EXPECT_FALSE(calls[0]["headers"].contains("content-type"));
    EXPECT_EQ(calls[1]["target"], "/api/v1/scan");
    EXPECT_EQ(calls[1]["headers"]["content-type"], "application/json");
    EXPECT_EQ(calls[1]["body"], R"({"duration":1})");
    EXPECT_EQ(calls[2]["target"], "/api/v1/devices/AA:00:00:00:01:01");
    EXPECT_FALSE(calls[2]["headers"].contains("x-api-key"));
}

// Keys containing CR or LF are refused before anything is sent, for both Device and Stream. The
// empty request log shows that neither call reached the bridge. The Device failure is prefixed
// with the method and the full URL.
TEST_F(ClientTest, RefusesAKeyThatWouldBreakTheHeader) {
    sim.call("DELETE", "/_sim/requests");
    const std::string refused = R"(invalid header field value for "X-API-Key")";
    for (const std::string& key : {sim.key() + "\r\nX-Injected: 1", sim.key() + "\n"}) {
        auto c = client(sim.url(), key);
        EXPECT_EQ(c.Device(in(5s), "x").failure.text(),
                  "GET " + sim.url() + "/api/v1/devices/x: " + refused);
        auto s = c.Stream(in(5s), "x", nullptr);
        EXPECT_NE(s.failure.text().find(refused), std::string::npos) << s.failure.text();
    }
    EXPECT_TRUE(sim.requests().empty());
}

// The id is percent-encoded as a single path segment: '/' becomes %2F, space %20, '?' %3F and '%'
// %25. The error still quotes the id unescaped.
TEST_F(ClientTest, EscapesTheDeviceIdAsOneSegment) {
    sim.call("DELETE", "/_sim/requests");
    auto r = client().Device(in(5s), "a/b c?%");
    EXPECT_EQ(r.failure.status(), 404);
    EXPECT_EQ(r.failure.text(), R"(tolvek: 404 Not Found: device "a/b c?%" not found)");
    EXPECT_EQ(sim.requests()[0]["target"], "/api/v1/devices/a%2Fb%20c%3F%25");
}

// A JSON body supplies the title and detail. A non-JSON or empty body falls back to the status's
// reason phrase. A numeric "status" in the body replaces the HTTP code (500 becomes 418) but keeps
// the reason phrase of 500. Members of the wrong type are ignored. The 70000-byte body is cut off
// unparsed, so it gets the reason phrase only.
TEST_F(ClientTest, ReadsErrorReplies) {
    struct Case {
        json reply;
        std::string text;
        int status;
    };
    const std::string big = R"({"title":"Big","detail":")" + std::string(70000, 'x') + R"("})";
    // Only the first 65536 bytes count: blanks after the JSON up to there, then no JSON.
    std::string padded = R"({"title":"Padded","detail":"long body"})";
    // Blanks fill the JSON out to exactly 65536 bytes, so the garbage appended after it lies
    // beyond what is read and the reply still parses.
    padded.resize(65536, ' ');
    padded += "not JSON " + std::string(70000, '!');
    const Case cases[] = {
        {{{"status", 404}, {"body", R"({"title":"Device Gone","detail":"no such desk"})"}},
         "tolvek: 404 Device Gone: no such desk",
         404},
        {{{"status", 500}, {"contentType", "text/plain"}, {"body", "boom"}},
         "tolvek: 500 Internal Server Error",
         500},
        {{{"status", 500}, {"body", R"({"status":418,"detail":"teapot"})"}},
         "tolvek: 418 Internal Server Error: teapot",
         418},
        {{{"status", 500}, {"body", R"({"status":"bad","title":"Nope","detail":7})"}},
         "tolvek: 500 Nope",
         500},
        {{{"status", 503}, {"body", big}}, "tolvek: 503 Service Unavailable", 503},
        {{{"status", 503}, {"body", padded}}, "tolvek: 503 Padded: long body", 503},
        {{{"status", 502}, {"body", ""}}, "tolvek: 502 Bad Gateway", 502},
    };
    for (const auto& c : cases) {
        json o = c.reply;
        o["path"] = "/api/v1/devices/err";
        // Sets the simulator's canned reply for this case's path before each request.
        sim.override(o);
        auto r = client().Device(in(5s), "err");
        EXPECT_EQ(r.failure.text(), c.text);
        EXPECT_EQ(r.failure.status(), c.status);
    }
}

// A 204 is a success with a default Device whose id is empty. A 200 with broken JSON is a failure
// with status() 0, which sets decode errors apart from HTTP errors.
TEST_F(ClientTest, SuccessRepliesAreDecodedExceptFor204) {
    sim.override({{"path", "/api/v1/devices/nobody"}, {"status", 204}});
    auto empty = client().Device(in(5s), "nobody");
    EXPECT_TRUE(empty.ok()) << empty.failure.text();
    EXPECT_EQ(empty.value.id, "");

    sim.override({{"path", "/api/v1/devices/broken"}, {"status", 200}, {"body", "{not json"}});
    auto broken = client().Device(in(5s), "broken");
    EXPECT_TRUE(broken.failure);
    EXPECT_EQ(broken.failure.status(), 0);
}

// Durations round half up to whole seconds with a floor of one: 10.4 s gives 10, 2.5 s gives 3,
// and 0.3 s and 0 s give 1. The log is cleared each time, so at(0) is this case's POST.
TEST_F(ClientTest, StartScanRoundsToWholeSecondsAtLeastOne) {
    const std::pair<helmor::Duration, const char*> cases[] = {{10400ms, R"({"duration":10})"},
                                                              {300ms, R"({"duration":1})"},
                                                              {2500ms, R"({"duration":3})"},
                                                              {0ms, R"({"duration":1})"}};
    for (const auto& [duration, body] : cases) {
        sim.call("DELETE", "/_sim/requests");
        auto r = client().StartScan(in(5s), duration);
        ASSERT_TRUE(r.ok()) << r.failure.text();
        EXPECT_TRUE(r.value.scanning);
        EXPECT_EQ(sim.requests("/api/v1/scan").at(0)["body"], body);
    }
}

// Nothing listens on loopback port 1, so the text starts with the method, the URL and "dial tcp ".
TEST_F(ClientTest, TransportFailuresAndDeadlines) {
    auto refused = client("http://127.0.0.1:1", "").Device(in(5s), "x");
    EXPECT_EQ(refused.failure.text().rfind("GET http://127.0.0.1:1/api/v1/devices/x: dial tcp ", 0),
              0u)
        << refused.failure.text();

    // The reply is delayed 3000 ms, and the 300 ms deadline must cut the wait to well under 2500
    // ms. The override is removed afterwards.
    sim.override(
        {{"path", "/api/v1/devices/slow"}, {"status", 200}, {"body", "{}"}, {"delayMs", 3000}});
    const auto start = Clock::now();
    auto slow = client().Device(in(300ms), "slow");
    EXPECT_LT(Clock::now() - start, 2500ms);
    EXPECT_EQ(slow.failure.text(),
              "GET " + sim.url() + "/api/v1/devices/slow: context deadline exceeded");
    sim.call("DELETE", "/_sim/overrides");
}

// A desk added with false comes back "disabled". WaitConnected posts exactly one /connect and then
// polls until the bridge reports "connected".
TEST_F(ClientTest, WaitConnectedEnablesAndPolls) {
    sim.addDesk({{"address", "AA:00:00:00:02:01"}});
    auto added = client().AddDevice(in(5s), "AA:00:00:00:02:01", "", false);
    ASSERT_TRUE(added.ok()) << added.failure.text();
    EXPECT_EQ(added.value.state, "disabled");
    auto d = client().WaitConnected(in(5s), added.value.id);
    ASSERT_TRUE(d.ok()) << d.failure.text();
    EXPECT_EQ(d.value.state, "connected");
    EXPECT_EQ(sim.requests("/" + added.value.id + "/connect").size(), 1u);

    // For a desk that never connects, 1.5 s of waiting must produce 3 to 8 polls of the device,
    // which bounds the polling rate. The failure text appends the bridge's last error.
    sim.addDesk({{"address", "AA:00:00:00:02:02"}, {"neverConnects", true}});
    auto never = client().AddDevice(in(5s), "AA:00:00:00:02:02", "Never", true);
    ASSERT_TRUE(never.ok());
    sim.call("DELETE", "/_sim/requests");
    auto waited = client().WaitConnected(in(1500ms), never.value.id);
    EXPECT_EQ(waited.failure.text(),
              "context deadline exceeded (last error: le-connection-abort-by-local)");
    const auto polls = sim.requests("/" + never.value.id).size();
    EXPECT_GE(polls, 3u);
    EXPECT_LE(polls, 8u);
}

// The callback and the test thread both touch types, so both lock mu. The first event seen is the
// hello, and device() returns its device. "FE63" expands to the full UUID. An invalid UUID fails
// before it is sent, which is why only two messages reach the bridge. Request ids count up from
// "1". The write data {1} travels as "AQ==".
TEST_F(ClientTest, StreamStartsWithHelloAndAnswersRequests) {
    const std::string id = heldDesk("AA:00:00:00:03:01", {{"name", "Desk 3"}});
    std::vector<std::string> types;
    std::mutex mu;
    auto s = client().Stream(in(5s), id, [&](const Event& e) {
        std::lock_guard lock(mu);
        types.push_back(e.Type);
    });
    ASSERT_TRUE(s.ok()) << s.failure.text();
    EXPECT_EQ(s.value->device().id, id);
    auto name = s.value->request(in(5s), "read", "FE63", {}, false);
    ASSERT_TRUE(name.ok()) << name.failure.text();
    EXPECT_EQ(std::string(name.value.data.begin(), name.value.data.end()), "Desk 3");
    auto bad = s.value->request(in(5s), "write", "2a29", {1}, true);
    EXPECT_EQ(bad.failure.text(),
              "tolvek: write 00002a29-0000-1000-8000-00805f9b34fb: characteristic "
              "00002a29-0000-1000-8000-00805f9b34fb cannot be written");
    EXPECT_EQ(s.value->request(in(5s), "read", "xyz", {}, false).failure.text(),
              R"(tolvek: invalid UUID "xyz")");
    // Close returns no error, and afterwards requests fail with isStreamClosed.
    EXPECT_FALSE(s.value->Close());
    EXPECT_TRUE(s.value->Done());
    EXPECT_TRUE(s.value->request(in(5s), "read", "FE63", {}, false).failure.isStreamClosed());
    std::lock_guard lock(mu);
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types[0], "hello");

    auto sent = sim.messages(id);
    ASSERT_EQ(sent.size(), 2u);  // the invalid UUID was never sent
    EXPECT_EQ(sent[0], json::parse(R"({"id":"1","type":"read",
        "characteristic":"0000fe63-0000-1000-8000-00805f9b34fb"})"));
    EXPECT_EQ(sent[1]["withoutResponse"], true);
    EXPECT_EQ(sent[1]["data"], "AQ==");
}

// One desk greets with a notification, the other with a hello that lacks a device, and both are
// refused. An unknown id gives 404 and a wrong key 401. Only the prefixes are compared. The
// simulator is then polled for up to 100 × 20 ms until it reports no open streams for either desk.
TEST_F(ClientTest, StreamOpeningFailures) {
    const std::string wrongFirst = heldDesk("AA:00:00:00:04:01", {{"hello", "notification"}});
    const std::string noDevice = heldDesk("AA:00:00:00:04:02", {{"hello", "nodevice"}});
    struct Case {
        Client c;
        std::string id;
        std::string text;
    };
    const Case cases[] = {
        {client(), wrongFirst, R"(tolvek: unexpected first message "notification")"},
        {client(), noDevice, R"(tolvek: unexpected first message "hello")"},
        {client(), "missing", "tolvek: 404 Not Found: "},
        {client(sim.url(), "wrong"), wrongFirst, "tolvek: 401 Unauthorized: "},
    };
    for (const auto& c : cases) {
        auto s = c.c.Stream(in(5s), c.id, nullptr);
        EXPECT_EQ(s.failure.text().substr(0, c.text.size()), c.text);
    }
    // Both refused streams were closed by the client at once.
    for (const auto& id : {wrongFirst, noDevice}) {
        for (int i = 0; i < 100 && sim.openStreams(id) > 0; ++i) std::this_thread::sleep_for(20ms);
        EXPECT_EQ(sim.openStreams(id), 0);
    }
}

// The bridge delays its answer for 2a29 by 400 ms. The slow read is sent first, and the test waits
// until the simulator has logged it, so the slow read gets id "1" and the fast one "2". Each
// caller still receives its own reply, matched by id.
TEST_F(ClientTest, ConcurrentRequestsGetTheirOwnResults) {
    const std::string id = heldDesk("AA:00:00:00:05:01", {{"slowMs", {{"2a29", 400}}}});
    auto s = client().Stream(in(5s), id, nullptr);
    ASSERT_TRUE(s.ok()) << s.failure.text();
    auto slow = std::async(std::launch::async,
                           [&] { return s.value->request(in(5s), "read", "2a29", {}, false); });
    while (sim.messages(id).empty()) std::this_thread::sleep_for(5ms);
    auto fast = s.value->request(in(5s), "read", "2a24", {}, false);
    auto first = slow.get();
    ASSERT_TRUE(first.ok()) << first.failure.text();
    ASSERT_TRUE(fast.ok()) << fast.failure.text();
    EXPECT_EQ(first.value.id, "1");
    EXPECT_EQ(std::string(first.value.data.begin(), first.value.data.end()), "Yaasa");
    EXPECT_EQ(fast.value.id, "2");
    EXPECT_EQ(std::string(fast.value.data.begin(), fast.value.data.end()), "Desk Pro 2");
}

// A 200 ms request deadline against a 3 s reply fails that request only; the stream stays open
// (Done is false).
TEST_F(ClientTest, RequestDeadline) {
    const std::string id = heldDesk("AA:00:00:00:05:02", {{"slowMs", {{"2a29", 3000}}}});
    auto s = client().Stream(in(5s), id, nullptr);
    ASSERT_TRUE(s.ok());
    auto r = s.value->request(in(200ms), "read", "2a29", {}, false);
    EXPECT_EQ(r.failure.text(), "context deadline exceeded");
    EXPECT_FALSE(s.value->Done());
}

// A 5 s read is pending when each disruption happens. Once the stream ends, Err begins with the
// expected text, and the pending and any later requests fail as closed. A normal close reports the
// websocket text without the "tolvek:" prefix. Close afterwards returns no error.
TEST_F(ClientTest, StreamEndsOnBridgeCloseAndBadInput) {
    struct Case {
        const char* name;
        std::function<void(SimBridgeControl&, const std::string&)> act;
        std::string err;  // the start of Err()
    };
    const Case cases[] = {
        {"policy close", [](auto& sim, auto& id) { sim.closeStreams(id, 1008, "key revoked"); },
         "tolvek: stream closed by bridge: websocket: close 1008 (policy violation): key revoked"},
        {"normal close", [](auto& sim, auto& id) { sim.closeStreams(id, 1000); },
         "websocket: close 1000 (normal)"},
        {"malformed JSON", [](auto& sim, auto& id) { sim.sendRaw(id, "{\"type\": nope"); },
         "read: invalid JSON"},
        {"wrong member type", [](auto& sim, auto& id) { sim.sendRaw(id, R"({"type":7})"); },
         "read: json: wsOut.type: expected text"},
        {"oversized",
         [](auto& sim, auto& id) {
             sim.sendRaw(id,
                         R"({"type":"notification","data":")" + std::string(40000, 'A') + "\"}");
         },
         "read: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's index, from pointer arithmetic, gives each case its own desk: 10 + i yields
        // addresses AA:00:00:00:06:10 to :14.
        const std::string id =
            heldDesk(std::string("AA:00:00:00:06:") + std::to_string(10 + (&c - cases)),
                     {{"slowMs", {{"2a29", 5000}}}});
        auto s = client().Stream(in(5s), id, nullptr);
        ASSERT_TRUE(s.ok()) << s.failure.text();
        auto waiting = std::async(std::launch::async, [&] {
            return s.value->request(in(10s), "read", "2a29", {}, false);
        });
        while (sim.messages(id).empty()) std::this_thread::sleep_for(5ms);
        c.act(sim, id);
        // WaitDone returns true once the stream has ended within the deadline.
        ASSERT_TRUE(s.value->WaitDone(in(5s)));
        EXPECT_EQ(s.value->Err().text().substr(0, c.err.size()), c.err) << s.value->Err().text();
        EXPECT_TRUE(waiting.get().failure.isStreamClosed());
        EXPECT_EQ(s.value->request(in(1s), "read", "2a24", {}, false).failure.text(),
                  "tolvek: stream closed");
        EXPECT_FALSE(s.value->Close());
    }
}

}  // namespace
}  // namespace bridgetest
