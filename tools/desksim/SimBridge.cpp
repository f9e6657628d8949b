/*
 * Serves a fake of the bridge's REST and WebSocket API over simulated desks. handle takes each
 * HTTP request: it records it, strips the prefix, sends "_sim" test-control routes ahead of the
 * API-key check, then applies any queued override before route dispatches to the scan and device
 * handlers. Two collections work together. AirDesk entries are the simulated radios, keyed by
 * uppercased address, and Device records are what the bridge exposes; the two are linked only by
 * matching addresses. setEnabled and attempt run a connect state machine guarded by a generation
 * counter. Desk notifications are posted onto the io_context and fanned out to the WebSocket
 * sessions subscribed to FE62.
 */
#include "SimBridge.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/status.hpp>
#include <cctype>
#include <ctime>

#include "SimBridgeSessions.h"
#include "client/Base64.h"

namespace desksim {
namespace {

using ojson = nlohmann::ordered_json;
using SysClock = std::chrono::system_clock;

// These are full lowercase 128-bit forms, compared as plain strings against canonicalUuid output,
// so they must stay lowercase.
constexpr const char* kFe60 = "0000fe60-0000-1000-8000-00805f9b34fb";
constexpr const char* kFe61 = "0000fe61-0000-1000-8000-00805f9b34fb";
constexpr const char* kFe62 = "0000fe62-0000-1000-8000-00805f9b34fb";
constexpr const char* kFe63 = "0000fe63-0000-1000-8000-00805f9b34fb";
constexpr const char* kDeviceInformation = "0000180a-0000-1000-8000-00805f9b34fb";

// Formats as UTC with milliseconds taken from the remainder after truncating to seconds. For
// example, 12:00:00.250 becomes "...T12:00:00.250Z".
std::string rfc3339(SysClock::time_point t) {
    const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
    const std::time_t tt = SysClock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms));
    return buf;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Uppercasing is used for the desk map keys and for every address comparison, which makes address
// matching case-insensitive.
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Lenient: the bridge accepts the short and the undashed forms.
std::string canonicalUuid(const std::string& text) {
    // Examples: "FE61" becomes "0000fe61-0000-1000-8000-00805f9b34fb", "0x2A29" loses its prefix
    // first, and 32 hex digits get dashes in an 8-4-4-4-12 pattern. Any other length comes back
    // only lowercased, so an empty string stays empty.
    std::string s = lower(text);
    if (s.rfind("0x", 0) == 0) s = s.substr(2);
    if (s.size() == 4) return "0000" + s + "-0000-1000-8000-00805f9b34fb";
    if (s.size() == 8) return s + "-0000-1000-8000-00805f9b34fb";
    if (s.size() == 32)
        return s.substr(0, 8) + "-" + s.substr(8, 4) + "-" + s.substr(12, 4) + "-" +
               s.substr(16, 4) + "-" + s.substr(20);
    return s;
}

std::optional<std::string> percentDecode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // A '%' not followed by two hex digits makes the whole segment invalid. '+' is kept as it
        // is.
        if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
            return std::nullopt;
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
    }
    return out;
}

// The decoded segments of a request path without query and prefix.
std::optional<std::vector<std::string>> splitPath(std::string target, const std::string& prefix) {
    // The prefix is stripped only when a '/' follows it, so "/bx/..." is not taken for prefix
    // "/b". Example: with prefix "/b", "/b/api/v1/health?x=1" gives ["api","v1","health"]. One
    // trailing empty segment from a final slash is dropped, so "/" yields no segments, while empty
    // segments inside the path are kept.
    target = target.substr(0, target.find('?'));
    if (!prefix.empty() && target.rfind(prefix + "/", 0) == 0)
        target = target.substr(prefix.size());
    if (target.empty() || target[0] != '/') return std::nullopt;
    std::vector<std::string> segments;
    std::size_t start = 1;
    while (start <= target.size()) {
        const std::size_t end = std::min(target.find('/', start), target.size());
        auto segment = percentDecode(target.substr(start, end - start));
        if (!segment) return std::nullopt;
        segments.push_back(*segment);
        start = end + 1;
    }
    if (!segments.empty() && segments.back().empty()) segments.pop_back();
    return segments;
}

// Unreserved characters and ':' pass through unchanged. Every other byte becomes %XX in uppercase
// hex.
std::string escapeSegment(const std::string& s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == ':') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

HttpReply json(unsigned status, const ojson& body) {
    return {status, "application/json", body.dump()};
}

// The title is Beast's reason phrase for the numeric status.
HttpReply problem(unsigned status, const std::string& detail) {
    const auto reason = boost::beast::http::obsolete_reason(static_cast<http::status>(status));
    return json(status,
                ojson{{"status", status}, {"title", std::string(reason)}, {"detail", detail}});
}

// A 204 reply carries neither a body nor a content type.
HttpReply noContent() {
    return {204, "", ""};
}

std::string inQuotes(const std::string& s) {
    return "\"" + s + "\"";
}

}  // namespace

// The acceptor is only constructed here; listen opens it.
SimBridge::SimBridge(boost::asio::io_context& ioc, BridgeOptions options)
    : ioc_(ioc), options_(std::move(options)), acceptor_(ioc) {}

// Each desk's notifier captures this, so it is cleared before the bridge goes away.
SimBridge::~SimBridge() {
    for (auto& [address, desk] : desks_) desk.desk->setNotifier(nullptr);
}

// Binds to loopback only. Port 0 lets the system choose a port, and the port actually bound is
// returned.
unsigned short SimBridge::listen(unsigned short port) {
    const tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    accept();
    return acceptor_.local_endpoint().port();
}

void SimBridge::accept() {
    // On an accept error the loop is not rearmed, so accepting stops for good. After each success
    // the loop rearms itself.
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec) return;
        socket.set_option(tcp::no_delay(true));
        std::make_shared<HttpSession>(*this, std::move(socket))->run();
        accept();
    });
}

// Calling this again for a known address updates its options but keeps the existing SimDesk, so
// height and speed set earlier stay as they were.
void SimBridge::addDesk(const AirDeskOptions& options) {
    const std::string key = upper(options.address);
    auto it = desks_.find(key);
    if (it == desks_.end()) {
        SimDesk::Config config = options.desk;
        config.address = options.address;
        config.name = options.name;
        auto desk = std::make_unique<SimDesk>(config);
        // The notifier posts the work instead of calling notify directly, so delivery runs from
        // the io_context's loop.
        desk->setNotifier([this, key](const Bytes& value) {
            boost::asio::post(ioc_, [this, key, value] { notify(key, value); });
        });
        it = desks_.emplace(key, AirDesk{options, std::move(desk)}).first;
    }
    it->second.options = options;
    // A held desk gets an enabled, already connected device record unless a record for that
    // address exists, so no connect attempt is ever scheduled for it.
    if (!options.held || findDevice(options.address)) return;
    Device& device = addDevice(options.address, options.name, true);
    device.generation++;
    device.state = "connected";
    device.connectedSince = SysClock::now();
}

void SimBridge::after(std::chrono::milliseconds delay, std::function<void()> fn) {
    auto timer = std::make_shared<boost::asio::steady_timer>(ioc_, delay);
    // The handler captures the timer, which keeps it alive until it fires. If the wait fails, fn
    // is skipped.
    timer->async_wait([timer, fn = std::move(fn)](beast::error_code ec) {
        if (!ec) fn();
    });
}

// ---- REST ----

HttpReply SimBridge::handle(const HttpCall& call) {
    // At most 100000 calls are recorded and later ones are dropped. Control calls are recorded
    // too, but the requests listing filters them out.
    if (calls_.size() < 100000) calls_.push_back(call);
    auto path = splitPath(call.target, options_.prefix);
    if (!path || path->empty()) return problem(404, "no such route");
    // Control routes skip the API-key check so tests can steer the bridge whatever key is
    // configured.
    if ((*path)[0] == "_sim") return control(call, *path);
    if (!options_.apiKey.empty()) {
        auto key = call.headers.find("x-api-key");
        if (key == call.headers.end() || key->second != options_.apiKey)
            return problem(401, "missing or invalid API key");
    }
    std::string joined;
    for (const auto& s : *path) joined += "/" + s;
    // Overrides match the decoded path without the prefix, and only after the key check. An
    // override reply does not get replyDelay added.
    if (auto r = takeOverride(call, joined)) return *r;
    HttpReply reply = route(call, *path);
    // The delay is added on top of any delay the route itself set.
    reply.delay += options_.replyDelay;
    return reply;
}

std::optional<HttpReply> SimBridge::takeOverride(const HttpCall& call, const std::string& path) {
    // The first matching override in insertion order wins. An empty method matches any method, and
    // a path ending in '*' is a prefix match. With times 2, the first use leaves 1 and the second
    // erases the override; times of 0 or less never expire. The erase is safe here because the
    // function returns straight after it.
    for (auto it = overrides_.begin(); it != overrides_.end(); ++it) {
        if (!it->method.empty() && it->method != call.method) continue;
        const bool wildcard = !it->path.empty() && it->path.back() == '*';
        const std::string stem = wildcard ? it->path.substr(0, it->path.size() - 1) : it->path;
        if (wildcard ? path.rfind(stem, 0) != 0 : path != stem) continue;
        HttpReply reply = it->reply;
        if (it->times > 0 && --it->times == 0) overrides_.erase(it);
        return reply;
    }
    return std::nullopt;
}

HttpReply SimBridge::route(const HttpCall& call, const std::vector<std::string>& p) {
    // Only /api/v1/... routes exist. The health reply is canned and never reflects simulated
    // state.
    if (p.size() < 3 || p[0] != "api" || p[1] != "v1") return problem(404, "no such route");
    const std::string& m = call.method;
    if (p[2] == "health" && p.size() == 3 && m == "GET") {
        return json(
            200, ojson{{"status", "ok"},
                       {"version", "0.9.0-desksim"},
                       {"ble", "ok"},
                       {"mdns", "disabled"},
                       {"adapter",
                        {{"name", "hci0"}, {"address", "00:1A:7D:DA:71:13"}, {"powered", true}}}});
    }
    if (p[2] == "session" && p.size() == 3 && m == "GET") {
        if (options_.apiKey.empty()) return json(200, ojson{{"kind", "anonymous"}});
        return json(
            200,
            ojson{{"kind", "apiKey"}, {"clientId", "desksim"}, {"clientName", "Simulated client"}});
    }
    if (p[2] == "scan" && p.size() == 3) return scanRoute(m, call.body);
    if (p[2] == "devices") return deviceRoute(call, p);
    return problem(404, "no such route");
}

// Handles these shapes: /devices, /devices/{id}, /devices/{id}/{action} and
// /devices/{id}/characteristics/{uuid}.
HttpReply SimBridge::deviceRoute(const HttpCall& call, const std::vector<std::string>& p) {
    const std::string& m = call.method;
    if (p.size() == 3) {
        if (m == "GET") {
            ojson list = ojson::array();
            for (const auto& d : devices_) list.push_back(deviceJson(d));
            return json(200, list);
        }
        if (m != "POST") return problem(405, "method not allowed");
        // Parsing without exceptions turns bad JSON into a discarded value, which then fails
        // is_object.
        auto body = nlohmann::json::parse(call.body, nullptr, false);
        if (!body.is_object() || !body.contains("address") || !body["address"].is_string())
            return problem(400, "body must hold an address");
        const std::string address = body["address"];
        // findDevice compares addresses case-insensitively and also matches ids, so an address
        // equal to an existing id conflicts too.
        if (findDevice(address)) return problem(409, "device " + inQuotes(address) + " exists");
        std::string name = body.value("name", "");
        if (name.empty())
            if (auto* desk = findDesk(address)) name = desk->options.name;
        Device& d = addDevice(address, name, false);
        // A new device defaults to disabled. setEnabled still bumps its generation and sets the
        // state to "disabled".
        setEnabled(d, body.value("enabled", false));
        return json(201, deviceJson(d));
    }
    // The segment may hold either the device id or its address.
    Device* d = findDevice(p[3]);
    if (!d) return problem(404, "device " + inQuotes(p[3]) + " not found");
    if (p.size() == 4) {
        if (m == "GET") return json(200, deviceJson(*d));
        if (m == "DELETE") {
            removeDevice(d->id);
            return noContent();
        }
        if (m != "PATCH") return problem(405, "method not allowed");
        auto body = nlohmann::json::parse(call.body, nullptr, false);
        if (!body.is_object()) return problem(400, "body must be a JSON object");
        if (body.contains("name") && body["name"].is_string()) d->name = body["name"];
        if (body.contains("enabled") && body["enabled"].is_boolean())
            setEnabled(*d, body["enabled"].get<bool>());
        return json(200, deviceJson(*d));
    }
    const std::string& what = p[4];
    // Connect and disconnect only toggle enabled. Connect answers at once, usually with the
    // "connecting" state, and the actual attempt follows after connectDelay.
    if (p.size() == 5 && (what == "connect" || what == "disconnect")) {
        if (m != "POST") return problem(405, "method not allowed");
        setEnabled(*d, what == "connect");
        return json(200, deviceJson(*d));
    }
    // Streams are served only through upgrade, so a plain request to ws is rejected.
    if (p.size() == 5 && what == "ws") return problem(400, "WebSocket upgrade required");
    // This check comes after connect and disconnect so those still work on a device that is not
    // connected. GATT access and characteristic access need the connection.
    if (d->state != "connected")
        return problem(409, "device " + inQuotes(d->id) + " not connected");
    // With no simulated desk at that address, findDesk returns null and gattJson lists only Device
    // Information.
    if (p.size() == 5 && what == "gatt" && m == "GET")
        return json(200, gattJson(findDesk(d->address)));
    if (p.size() != 6 || what != "characteristics") return problem(404, "no such route");
    // The path may give the short or undashed UUID form.
    const std::string uuid = canonicalUuid(p[5]);
    if (m == "GET") {
        auto value = readValue(*d, uuid);
        if (!value) return problem(404, "characteristic " + uuid + " cannot be read");
        return json(200, ojson{{"value", helmor::client::base64Encode(*value)}});
    }
    if (m != "PUT") return problem(405, "method not allowed");
    auto body = nlohmann::json::parse(call.body, nullptr, false);
    std::optional<Bytes> value;
    if (body.is_object() && body.contains("value") && body["value"].is_string())
        value = helmor::client::base64Decode(body["value"].get<std::string>());
    if (!value) return problem(400, "body must hold a Base64 value");
    const std::string err = writeValue(*d, uuid, *value);
    // A characteristic that cannot be written is reported as 404, not 400.
    if (!err.empty()) return problem(404, err);
    return noContent();
}

HttpReply SimBridge::scanRoute(const std::string& method, const std::string& body) {
    if (method == "GET") return json(200, scanJson());
    if (method == "DELETE") {
        // Resetting the timer drops the only strong reference to it, so the weak_ptr in its
        // handler expires and a stale expiry cannot clear a later scan. startedAt and endsAt are
        // kept, so results stay listed.
        scan_.scanning = false;
        scan_.timer.reset();
        return json(200, scanJson());
    }
    if (method != "POST") return problem(405, "method not allowed");
    auto j = nlohmann::json::parse(body, nullptr, false);
    // The duration must be an integer number of seconds from 1 to 3600. For example, 10 sets
    // endsAt to startedAt plus 10 s.
    if (!j.is_object() || !j.contains("duration") || !j["duration"].is_number_integer() ||
        j["duration"].get<long long>() < 1 || j["duration"].get<long long>() > 3600)
        return problem(400, "duration must be whole seconds from 1 to 3600");
    const auto duration = std::chrono::seconds(j["duration"].get<long long>());
    scan_.scanning = true;
    scan_.startedAt = SysClock::now();
    scan_.endsAt = *scan_.startedAt + duration;
    auto timer = std::make_shared<boost::asio::steady_timer>(ioc_, duration);
    std::weak_ptr<void> alive = timer;
    timer->async_wait([this, alive](beast::error_code ec) {
        if (ec || alive.expired()) return;
        scan_.scanning = false;
    });
    // Replacing the timer orphans any earlier scan's timer, so that scan's expiry leaves this one
    // running.
    scan_.timer = timer;
    return json(200, scanJson());
}

// ---- control routes for tests ----

HttpReply SimBridge::control(const HttpCall& call, const std::vector<std::string>& p) {
    const std::string& m = call.method;
    const std::string what = p.size() > 1 ? p[1] : "";
    // An empty body parses as {}, so the body.value lookups below have an object to read from.
    auto body = nlohmann::json::parse(call.body.empty() ? "{}" : call.body, nullptr, false);
    if (what == "requests" && m == "GET") {
        ojson list = ojson::array();
        for (const auto& c : calls_) {
            // Control calls are left out, so tests see only the client's traffic.
            if (c.target.rfind("/_sim", 0) == 0) continue;
            list.push_back({{"method", c.method},
                            {"target", c.target},
                            {"headers", c.headers},
                            {"body", c.body}});
        }
        return json(200, list);
    }
    if (what == "requests" && m == "DELETE") {
        // Clearing requests also clears the recorded stream messages.
        calls_.clear();
        streamMessages_.clear();
        return noContent();
    }
    if (what == "messages" && m == "GET") return json(200, ojson(streamMessages_));
    if (what == "desks" && p.size() == 2 && m == "POST") {
        if (!body.is_object() || !body.contains("address")) return problem(400, "address missing");
        AirDeskOptions o;
        // Each field keeps the AirDeskOptions default when the body leaves it out.
        o.address = body.value("address", o.address);
        o.name = body.value("name", o.name);
        o.rssi = body.value("rssi", o.rssi);
        o.fe60 = body.value("fe60", o.fe60);
        o.held = body.value("held", o.held);
        o.neverConnects = body.value("neverConnects", o.neverConnects);
        o.connectError = body.value("connectError", o.connectError);
        o.hello = body.value("hello", o.hello);
        o.desk.heightMm = body.value("heightMm", o.desk.heightMm);
        o.desk.speedMmPerSec = body.value("speedMmPerSec", o.desk.speedMmPerSec);
        o.desk.reportPeriod =
            std::chrono::milliseconds(body.value("reportPeriodMs", o.desk.reportPeriod.count()));
        if (body.contains("slowMs") && body["slowMs"].is_object())
            for (auto& [uuid, ms] : body["slowMs"].items()) o.slowMs[canonicalUuid(uuid)] = ms;
        addDesk(o);
        return noContent();
    }
    if (what == "desks" && p.size() == 3 && m == "GET") {
        AirDesk* desk = findDesk(p[2]);
        if (!desk) return problem(404, "no simulated desk " + inQuotes(p[2]));
        ojson frames = ojson::array();
        for (const auto& w : desk->desk->written())
            frames.push_back(helmor::client::base64Encode(w.frame));
        return json(200, ojson{{"address", desk->options.address},
                               {"heightMm", desk->desk->heightMm()},
                               {"moving", desk->desk->moving()},
                               {"written", frames}});
    }
    if (what == "streams" && p.size() == 4 && m == "POST") {
        Device* d = findDevice(p[2]);
        if (!d) return problem(404, "device " + inQuotes(p[2]) + " not found");
        // Any action other than close sends the raw body as text to every open stream of the
        // device and returns how many streams got it.
        if (p[3] != "close") return json(200, ojson{{"streams", sendToStreams(d->id, call.body)}});
        auto sessions = sessionsOf(d->id);
        // The close code defaults to 1000.
        const auto code = static_cast<websocket::close_code>(body.value("code", 1000));
        for (auto& s : sessions) s->close(code, body.value("reason", ""));
        return json(200, ojson{{"streams", sessions.size()}});
    }
    if (what == "overrides" && m == "DELETE") {
        overrides_.clear();
        return noContent();
    }
    if (what == "overrides" && m == "POST") {
        Override o;
        o.method = body.value("method", "");
        o.path = body.value("path", "");
        // Defaults for an override: one use, status 500, a JSON content type, an empty body and no
        // delay.
        o.times = body.value("times", 1);
        o.reply.status = body.value("status", 500u);
        o.reply.contentType = body.value("contentType", "application/json");
        o.reply.body = body.value("body", "");
        o.reply.delay = std::chrono::milliseconds(body.value("delayMs", 0));
        overrides_.push_back(o);
        return noContent();
    }
    if (what == "options" && m == "POST") {
        // The new delays apply to later replies and later scheduling. Attempts already queued keep
        // the delay they were scheduled with.
        if (body.contains("replyDelayMs"))
            options_.replyDelay = std::chrono::milliseconds(body["replyDelayMs"].get<int>());
        if (body.contains("connectDelayMs"))
            options_.connectDelay = std::chrono::milliseconds(body["connectDelayMs"].get<int>());
        return noContent();
    }
    return problem(404, "no such control route");
}

// ---- devices ----

SimBridge::Device* SimBridge::findDevice(const std::string& idOrAddress) {
    // An exact id match is preferred. Otherwise the first device whose address matches
    // case-insensitively is returned.
    for (auto& d : devices_)
        if (d.id == idOrAddress) return &d;
    for (auto& d : devices_)
        if (upper(d.address) == upper(idOrAddress)) return &d;
    return nullptr;
}

SimBridge::AirDesk* SimBridge::findDesk(const std::string& address) {
    auto it = desks_.find(upper(address));
    return it == desks_.end() ? nullptr : &it->second;
}

SimBridge::Device& SimBridge::addDevice(const std::string& address, const std::string& name,
                                        bool enabled) {
    Device d;
    // Ids run dev-1, dev-2 and so on, and are never reused after a removal.
    d.id = "dev-" + std::to_string(nextDeviceId_++);
    d.address = address;
    d.name = name;
    d.enabled = enabled;
    d.createdAt = SysClock::now();
    devices_.push_back(d);
    return devices_.back();
}

void SimBridge::removeDevice(const std::string& id) {
    // Open streams get a "removed" message before the record goes away, but they are not closed.
    for (auto& s : sessionsOf(id))
        s->send(ojson{{"type", "removed"}, {"time", rfc3339(SysClock::now())}}.dump() + "\n");
    devices_.remove_if([&](const Device& d) { return d.id == id; });
}

void SimBridge::setEnabled(Device& d, bool enabled) {
    // The bump invalidates any attempt scheduled earlier. Example: enable (generation 1, attempt
    // queued with 1), disable (2), enable (3); the first attempt then sees 1 against 3 and does
    // nothing.
    d.generation++;
    d.enabled = enabled;
    if (!enabled) {
        d.state = "disabled";
        d.connectedSince.reset();
        broadcastState(d);
        return;
    }
    // Enabling a device that is already connected changes nothing except the generation.
    if (d.state == "connected") return;
    d.state = "connecting";
    broadcastState(d);
    after(options_.connectDelay, [this, id = d.id, gen = d.generation] { attempt(id, gen); });
}

void SimBridge::attempt(const std::string& id, unsigned generation) {
    Device* d = findDevice(id);
    // The id comparison rejects a device that findDevice matched only by its address.
    if (!d || d->id != id || d->generation != generation || !d->enabled) return;
    AirDesk* desk = findDesk(d->address);
    if (desk && !desk->options.neverConnects) {
        d->state = "connected";
        d->connectedSince = SysClock::now();
        d->lastError.clear();
        broadcastState(*d);
        return;
    }
    // The device stays "connecting" and is retried every second, counting each failure in
    // reconnects. Each retry carries the same generation, so any later setEnabled stops the loop.
    d->lastError = desk ? desk->options.connectError : "device not in range";
    d->reconnects++;
    after(std::chrono::seconds(1), [this, id, generation] { attempt(id, generation); });
}

ojson SimBridge::deviceJson(const Device& d) const {
    ojson j{{"id", d.id},
            {"address", d.address},
            {"name", d.name},
            {"enabled", d.enabled},
            {"state", d.state}};
    // lastError appears only when it is non-empty, and connectedSince only while it is set.
    if (!d.lastError.empty()) j["lastError"] = d.lastError;
    if (d.connectedSince) j["connectedSince"] = rfc3339(*d.connectedSince);
    j["reconnects"] = d.reconnects;
    j["createdAt"] = rfc3339(d.createdAt);
    // The stream path carries the bridge prefix and the escaped id.
    j["streamPath"] = options_.prefix + "/api/v1/devices/" + escapeSegment(d.id) + "/ws";
    return j;
}

ojson SimBridge::gattJson(const AirDesk* desk) const {
    auto characteristic = [](const char* uuid, const char* name, std::vector<std::string> flags) {
        return ojson{{"uuid", canonicalUuid(uuid)}, {"name", name}, {"flags", flags}};
    };
    ojson services = ojson::array();
    // The FE60 service is listed only for FE60 desks. Device Information is listed for every
    // device.
    if (desk && desk->options.fe60) {
        services.push_back({{"uuid", kFe60},
                            {"name", "Yaasa desk"},
                            {"primary", true},
                            {"characteristics",
                             {characteristic(kFe61, "Command", {"write", "write-without-response"}),
                              characteristic(kFe62, "Reply", {"notify"}),
                              characteristic(kFe63, "Device name", {"read"})}}});
    }
    ojson info = ojson::array();
    for (const auto& [uuid, name] : {std::pair{"2a29", "Manufacturer Name String"},
                                     {"2a24", "Model Number String"},
                                     {"2a25", "Serial Number String"},
                                     {"2a26", "Firmware Revision String"},
                                     {"2a27", "Hardware Revision String"},
                                     {"2a28", "Software Revision String"}})
        info.push_back(characteristic(uuid, name, {"read"}));
    services.push_back({{"uuid", kDeviceInformation},
                        {"name", "Device Information"},
                        {"primary", true},
                        {"characteristics", info}});
    return services;
}

ojson SimBridge::scanJson() const {
    ojson j{{"scanning", scan_.scanning}};
    if (scan_.startedAt) j["startedAt"] = rfc3339(*scan_.startedAt);
    if (scan_.endsAt) j["endsAt"] = rfc3339(*scan_.endsAt);
    ojson results = ojson::array();
    // Results appear once any scan has started, and they stay after it ends. Every simulated desk
    // is listed, with lastSeen set to now. When several device records share an address, the last
    // one decides the connected and bridged values.
    if (scan_.startedAt) {
        for (const auto& [key, desk] : desks_) {
            const Device* held = nullptr;
            for (const auto& d : devices_)
                if (upper(d.address) == key) held = &d;
            ojson uuids = ojson::array();
            if (desk.options.fe60) uuids.push_back(kFe60);
            uuids.push_back(kDeviceInformation);
            results.push_back({{"address", desk.options.address},
                               {"name", desk.options.name},
                               {"rssi", desk.options.rssi},
                               {"serviceUuids", uuids},
                               {"connected", held && held->state == "connected"},
                               {"bridged", held != nullptr},
                               {"lastSeen", rfc3339(SysClock::now())}});
        }
    }
    j["results"] = results;
    return j;
}

std::optional<Bytes> SimBridge::readValue(const Device& d, const std::string& uuid) const {
    auto it = desks_.find(upper(d.address));
    if (it == desks_.end()) return std::nullopt;
    const AirDesk& desk = it->second;
    auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    std::string digits;
    // The serial number is "SIM" plus the address without colons, so "AA:BB:CC:DD:EE:FF" gives
    // "SIMAABBCCDDEEFF".
    for (char c : desk.options.address)
        if (c != ':') digits += c;
    const std::map<std::string, std::string> info{
        {canonicalUuid("2a29"), "Yaasa"},        {canonicalUuid("2a24"), "Desk Pro 2"},
        {canonicalUuid("2a25"), "SIM" + digits}, {canonicalUuid("2a26"), "1.4.2"},
        {canonicalUuid("2a27"), "B3"},           {canonicalUuid("2a28"), "2.0.1"}};
    if (auto v = info.find(uuid); v != info.end()) return text(v->second);
    // FE63 returns the desk name only on FE60 desks. FE61 and FE62 are never readable.
    if (desk.options.fe60 && uuid == kFe63) return text(desk.options.name);
    return std::nullopt;
}

std::string SimBridge::writeValue(const Device& d, const std::string& uuid, const Bytes& value) {
    AirDesk* desk = findDesk(d.address);
    // Only FE61 on an FE60 desk accepts writes, and the frame goes straight to SimDesk::write. An
    // empty return means success.
    if (!desk || !desk->options.fe60 || uuid != kFe61)
        return "characteristic " + uuid + " cannot be written";
    desk->desk->write(value);
    return "";
}

// ---- streams ----

std::variant<HttpReply, std::string> SimBridge::upgrade(const HttpCall& call) {
    // Recorded like a REST call. The returned device id is what the session stores, and no
    // connected state is required to open a stream.
    if (calls_.size() < 100000) calls_.push_back(call);
    auto p = splitPath(call.target, options_.prefix);
    if (!p || p->size() != 5 || (*p)[0] != "api" || (*p)[1] != "v1" || (*p)[2] != "devices" ||
        (*p)[4] != "ws")
        return problem(404, "no such stream");
    if (!options_.apiKey.empty()) {
        auto key = call.headers.find("x-api-key");
        if (key == call.headers.end() || key->second != options_.apiKey)
            return problem(401, "missing or invalid API key");
    }
    Device* d = findDevice((*p)[3]);
    if (!d) return problem(404, "device " + inQuotes((*p)[3]) + " not found");
    return d->id;
}

void SimBridge::attach(const std::shared_ptr<WsSession>& session) {
    // Sessions are held weakly, and expired entries are pruned on each attach, so the bridge never
    // keeps a session alive.
    sessions_.remove_if([](const std::weak_ptr<WsSession>& w) { return w.expired(); });
    sessions_.push_back(session);
}

std::size_t SimBridge::sendToStreams(const std::string& device, const std::string& text) {
    Device* d = findDevice(device);
    if (!d) return 0;
    auto sessions = sessionsOf(d->id);
    for (auto& s : sessions) s->send(text);
    return sessions.size();
}

// Only sessions that still exist and are open are returned.
std::vector<std::shared_ptr<WsSession>> SimBridge::sessionsOf(const std::string& deviceId) {
    std::vector<std::shared_ptr<WsSession>> out;
    for (const auto& w : sessions_)
        if (auto s = w.lock(); s && s->open() && s->deviceId() == deviceId) out.push_back(s);
    return out;
}

ojson SimBridge::helloFor(const std::string& deviceId) {
    const Device* d = findDevice(deviceId);
    const AirDesk* desk = d ? findDesk(d->address) : nullptr;
    // The desk's hello option picks the first stream message. "hello" includes the device record,
    // while "nodevice" sends a hello without one. Any other value is sent as its own type,
    // carrying a fixed two-byte FE62 payload.
    const std::string type = desk ? desk->options.hello : "hello";
    ojson j{{"type", type == "nodevice" ? "hello" : type}};
    if (d && type == "hello") j["device"] = deviceJson(*d);
    if (type != "hello" && type != "nodevice") {
        j["characteristic"] = kFe62;
        j["data"] = helmor::client::base64Encode({0xF2, 0xF2});
    }
    j["time"] = rfc3339(SysClock::now());
    return j;
}

void SimBridge::onStreamMessage(WsSession& session, const std::string& text) {
    auto in = nlohmann::json::parse(text, nullptr, false);
    // Messages are recorded, up to 100000, before they are validated, so malformed ones show up in
    // the log too.
    if (streamMessages_.size() < 100000)
        streamMessages_.push_back({{"device", session.deviceId()}, {"text", text}});
    if (!in.is_object() || !in.contains("type") || !in["type"].is_string()) {
        // A malformed message closes the stream without sending any result.
        session.close(websocket::close_code::policy_error, "malformed message");
        return;
    }
    const std::string type = in["type"];
    // With no characteristic given, the UUID stays empty and the result carries no characteristic
    // field.
    const std::string uuid = canonicalUuid(in.value("characteristic", ""));
    ojson result = ojson::object();
    if (const std::string id = in.value("id", ""); !id.empty()) result["id"] = id;
    result["type"] = "result";
    if (!uuid.empty()) result["characteristic"] = uuid;
    std::string error;
    Device* d = findDevice(session.deviceId());
    // The id comparison rejects a record matched only by its address, in the same way as attempt.
    if (!d || d->id != session.deviceId()) {
        error = "device not found";
    } else if (d->state != "connected") {
        error = "device not connected";
    } else if (type == "subscribe") {
        if (uuid == kFe62 && findDesk(d->address)->options.fe60)
            session.subscriptions().insert(uuid);
        else
            error = "characteristic " + uuid + " does not notify";
    } else if (type == "unsubscribe") {
        // Unsubscribing from a UUID that was never subscribed is not an error.
        session.subscriptions().erase(uuid);
    } else if (type == "read") {
        if (auto value = readValue(*d, uuid))
            result["data"] = helmor::client::base64Encode(*value);
        else
            error = "characteristic " + uuid + " cannot be read";
    } else if (type == "write") {
        auto value = helmor::client::base64Decode(in.value("data", ""));
        error = value ? writeValue(*d, uuid, *value) : "data is not Base64";
    } else {
        error = "unknown request type " + inQuotes(type);
    }
    if (!error.empty()) result["error"] = error;
    result["time"] = rfc3339(SysClock::now());
    std::string out = result.dump() + "\n";
    const AirDesk* desk = d ? findDesk(d->address) : nullptr;
    // A positive slowMs for this UUID delays the reply, whether it is a success or an error. The
    // weak pointer lets a session that closes meanwhile drop the reply.
    const int slowMs = desk && desk->options.slowMs.count(uuid) ? desk->options.slowMs.at(uuid) : 0;
    if (slowMs <= 0) return session.send(std::move(out));
    std::weak_ptr<WsSession> weak = session.shared_from_this();
    after(std::chrono::milliseconds(slowMs), [weak, out] {
        if (auto s = weak.lock()) s->send(out);
    });
}

void SimBridge::broadcastState(const Device& d) {
    const std::string text = ojson{{"type", "state"},
                                   {"state", d.state},
                                   {"device", deviceJson(d)},
                                   {"time", rfc3339(SysClock::now())}}
                                 .dump() +
                             "\n";
    // Every open stream of the device receives state changes, whatever it has subscribed to.
    for (auto& s : sessionsOf(d.id)) s->send(text);
}

void SimBridge::notify(const std::string& address, const Bytes& value) {
    const std::string text = ojson{{"type", "notification"},
                                   {"characteristic", kFe62},
                                   {"data", helmor::client::base64Encode(value)},
                                   {"time", rfc3339(SysClock::now())}}
                                 .dump() +
                             "\n";
    for (const auto& d : devices_) {
        // address is the uppercased desk key. Every connected record for that desk is served, but
        // only through streams subscribed to FE62.
        if (upper(d.address) != address || d.state != "connected") continue;
        for (auto& s : sessionsOf(d.id))
            if (s->subscriptions().count(kFe62)) s->send(text);
    }
}

}  // namespace desksim
