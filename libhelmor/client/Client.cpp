/*
 * Implements the REST client of the bridge and the opening of a device's WebSocket stream. Each
 * REST call goes through Do, which calls exchange to build a JSON request with optional API key.
 * exchange sends it through net::roundTrip and turns statuses of 300 and up into bridge failures
 * carrying any error body. WaitConnected builds on Device and ConnectDevice to poll until the
 * device reports "connected". Stream dials a WebSocket on the same host and insists on a hello
 * message before returning the stream.
 */
#include "client/Client.h"

#include <cmath>
#include <thread>

namespace helmor::client {

using ojson = nlohmann::ordered_json;

Result<Client> New(const std::string& baseURL, const std::string& apiKey) {
    std::string base = baseURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    auto url = net::parseUrl(base);
    if (!url.ok()) return url.error;
    if (url.value.scheme != "http" && url.value.scheme != "https")
        return Error("tolvek: base URL must be http or https, got " + quote(baseURL));
    Client c;
    c.base_ = base;
    c.url_ = url.value;
    c.apiKey_ = apiKey;
    // A TLS context is made only for https; http clients keep tls_ null.
    if (c.url_.tls()) c.tls_ = net::systemTlsContext();
    return c;
}

// Percent-encodes every byte outside ASCII letters, digits and "-_.~$&+=:@" with upper-case hex.
// For example, "a/b c" gives "/api/v1/devices/a%2Fb%20c", so an id can never add path segments.
std::string devicePath(const std::string& id) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "/api/v1/devices/";
    for (unsigned char c : id) {
        const bool keep =
            std::isalnum(c) ||
            std::string_view("-_.~$&+=:@").find(static_cast<char>(c)) != std::string_view::npos;
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

Outcome<net::Response> Client::exchange(Deadline deadline, const std::string& method,
                                        const std::string& path, const ojson* body) const {
    net::Exchange x;
    x.method = method;
    x.url = base_ + path;
    x.deadline = deadline;
    // Each request is cut off at kRequestLimit even when the caller's deadline is later.
    x.limit = kRequestLimit;
    if (body) {
        x.body = body->dump();
        x.headers.emplace_back("Content-Type", "application/json");
    }
    x.headers.emplace_back("Accept", "application/json");
    if (!apiKey_.empty()) x.headers.emplace_back("X-API-Key", apiKey_);
    auto response = net::roundTrip(x, tls_.get());
    // Transport failures and statuses below 300 go back unchanged; only error statuses are
    // rewritten below.
    if (!response.ok() || response.value.status < 300) return response;
    int status = static_cast<int>(response.value.status);
    std::string title = net::reasonPhrase(response.value.status);
    std::string detail;
    // Parsed without exceptions; a body that is not JSON leaves the title as the reason phrase and
    // the detail empty.
    auto j = nlohmann::json::parse(response.value.body, nullptr, false);
    if (!j.is_discarded()) decodeErrorBody(j, status, title, detail);
    return Failure::bridge(status, title, detail);
}

Outcome<client::Device> Client::Device(Deadline deadline, const std::string& id) const {
    client::Device d;
    if (auto f = Do(deadline, "GET", devicePath(id), nullptr, &d)) return f;
    return d;
}

Outcome<client::Device> Client::AddDevice(Deadline deadline, const std::string& address,
                                          const std::string& name, bool enabled) const {
    ojson body{{"address", address}};
    if (!name.empty()) body["name"] = name;
    body["enabled"] = enabled;
    client::Device d;
    if (auto f = Do(deadline, "POST", "/api/v1/devices", &body, &d)) return f;
    return d;
}

Outcome<client::Device> Client::ConnectDevice(Deadline deadline, const std::string& id) const {
    client::Device d;
    if (auto f = Do(deadline, "POST", devicePath(id) + "/connect", nullptr, &d)) return f;
    return d;
}

Outcome<std::vector<Service>> Client::GATT(Deadline deadline, const std::string& id) const {
    std::vector<Service> services;
    if (auto f = Do(deadline, "GET", devicePath(id) + "/gatt", nullptr, &services)) return f;
    return services;
}

Outcome<ScanStatus> Client::StartScan(Deadline deadline, Duration duration) const {
    const double seconds = std::chrono::duration<double>(duration).count();
    // Rounded to whole seconds with a floor of 1: 400 ms gives llround(0.4) = 0, so 1 is sent; 2.6
    // s gives 3.
    const ojson body{{"duration", std::max(1LL, std::llround(seconds))}};
    ScanStatus status;
    if (auto f = Do(deadline, "POST", "/api/v1/scan", &body, &status)) return f;
    return status;
}

Outcome<client::Device> Client::WaitConnected(Deadline deadline, const std::string& id) const {
    auto current = Device(deadline, id);
    if (!current.ok()) return current;
    // A disabled device is asked to connect first; its reply replaces the current state.
    if (!current.value.enabled) {
        current = ConnectDevice(deadline, id);
        if (!current.ok()) return current;
    }
    constexpr auto kTick = std::chrono::milliseconds(250);
    auto tick = Clock::now() + kTick;
    while (current.value.state != "connected") {
        // When the next poll would not come before the deadline, it sleeps out the deadline and
        // fails, appending the device's last error if it has one.
        if (tick >= deadline) {
            std::this_thread::sleep_until(deadline);
            std::string text = "context deadline exceeded";
            if (!current.value.lastError.empty())
                text += " (last error: " + current.value.lastError + ")";
            return Error(text);
        }
        std::this_thread::sleep_until(tick);
        // After a slow poll, tick + 250 ms may already be past; taking now then polls once at once
        // instead of firing a burst of catch-up polls.
        tick = std::max(tick + kTick, Clock::now());
        current = Device(deadline, id);
        if (!current.ok()) return current;
    }
    return current;
}

Outcome<std::unique_ptr<client::Stream>> Client::Stream(Deadline deadline, const std::string& id,
                                                        EventHandler handler) const {
    net::Url url = url_;
    // The stream uses ws or wss to match the base URL's scheme.
    url.scheme = url_.tls() ? "wss" : "ws";
    url.target = devicePath(id) + "/ws";
    net::Headers headers;
    if (!apiKey_.empty()) headers.emplace_back("X-API-Key", apiKey_);
    // The io_context has concurrency hint 1 and passes to the Stream on success, so the connection
    // and its context live together.
    auto io = std::make_unique<boost::asio::io_context>(1);
    auto conn =
        net::dialWebSocket(*io, url, headers, client::Stream::kMessageMax, deadline, tls_.get());
    if (!conn.ok()) return conn.failure;
    // The first message must decode as a hello carrying a device; any read or decode failure
    // aborts the connection and is reported as a hello failure.
    auto first = conn.value->readOne(deadline);
    WsOut hello;
    if (first.ok()) {
        auto j = nlohmann::json::parse(first.value, nullptr, false);
        Error bad = j.is_discarded() ? Error("invalid JSON") : decode(j, hello);
        if (bad) first = Outcome<std::string>(bad);
    }
    if (!first.ok()) {
        conn.value->abort();
        return first.failure.wrap("tolvek: reading hello");
    }
    if (hello.type != "hello" || !hello.device) {
        conn.value->abort();
        return Error("tolvek: unexpected first message " + quote(hello.type));
    }
    client::Device device = *hello.device;
    // The handler sees the hello as its first event before the Stream is returned.
    if (handler)
        handler(Event{hello.type, hello.characteristic, hello.data, hello.state, hello.device,
                      hello.time});
    return std::make_unique<client::Stream>(std::move(io), std::move(conn.value), std::move(device),
                                            std::move(handler));
}

}  // namespace helmor::client
