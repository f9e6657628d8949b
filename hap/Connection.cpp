/*
 * Drives one controller session from raw bytes to queued answers. receive authenticates encrypted
 * frames once the session is secure, and receivePlain feeds the text to the HTTP parser. handle
 * routes each complete request, and every answer goes through send, which frames and seals it when
 * secure. A successful pair-verify switches the connection to encryption through establish, and
 * writes and pairing changes are reported to the host. Clearing open_ at any step stops all
 * further input processing.
 */
#include "hap/Connection.h"

#include <charconv>

namespace hap::detail {
namespace {

using json = nlohmann::json;

// Largest plaintext per frame in both directions: a received length above it ends the connection,
// and send cuts longer messages into pieces of this size.
constexpr std::size_t kMaxFrame = 1024;
constexpr const char* kJson = "application/hap+json";
constexpr const char* kTlv = "application/pairing+tlv8";

// Views the bytes as characters without copying; the view lives only as long as b.
std::string_view text(const Bytes& b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// "aid.iid" into its two numbers.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parseId(std::string_view s) {
    // Both halves must be digits that fill their part exactly, and the aid must not be empty:
    // "1.9" gives (1, 9), while ".9", "1.", "1.9x" and "19" all give nullopt.
    const auto dot = s.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::uint64_t aid = 0, iid = 0;
    const auto a = std::from_chars(s.data(), s.data() + dot, aid);
    const auto i = std::from_chars(s.data() + dot + 1, s.data() + s.size(), iid);
    if (a.ec != std::errc() || a.ptr != s.data() + dot || i.ec != std::errc() ||
        i.ptr != s.data() + s.size() || dot == 0)
        return std::nullopt;
    return std::pair{aid, iid};
}

// Always yields at least one piece: an empty input gives one empty view, and "a,,b" gives "a", "",
// "b". The views point into s's storage.
std::vector<std::string_view> split(std::string_view s, char separator) {
    std::vector<std::string_view> out;
    while (true) {
        const auto at = s.find(separator);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

// Only "1" and "true" turn an option on; any other value, an empty one included, turns it off.
bool flag(std::string_view v) {
    return v == "1" || v == "true";
}

// Accepts a JSON boolean or the integers 0 and 1. Anything else, such as 2 or "true", gives
// nullopt, which the caller answers with InvalidValue.
std::optional<bool> boolean(const json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer() && (v == 0 || v == 1)) return v.get<int>() == 1;
    return std::nullopt;
}

}  // namespace

Connection::Connection(ConnectionHost& host, std::uint64_t id)
    : host_(host),
      id_(id),
      pairSetup_(host.store(), Access::setupCode(host.device()), host.gate(), id),
      pairVerify_(host.store()) {}

// Both nonce counters restart at zero with the new keys. From here on receive treats input as
// frames and send seals output.
void Connection::establish(const SessionKeys& keys) {
    secure_ = true;
    controller_ = keys.controller;
    reader_.emplace(keys.readKey);
    writer_.emplace(keys.writeKey);
    inCounter_ = outCounter_ = 0;
}

void Connection::receive(std::string_view data) {
    if (!open_) return;
    if (!secure_) return receivePlain(data);
    frameBuffer_.insert(frameBuffer_.end(), data.begin(), data.end());
    std::size_t pos = 0;
    while (open_ && frameBuffer_.size() - pos >= 2) {
        // Little-endian length: bytes 0x10 0x00 mean 16 bytes of text, so the frame is complete
        // only once 2 + 16 + 16 = 34 bytes are buffered.
        const std::size_t length = frameBuffer_[pos] | (frameBuffer_[pos + 1] << 8);
        if (length > kMaxFrame) {
            open_ = false;
            break;
        }
        if (frameBuffer_.size() - pos < 2 + length + crypto::kTagSize) break;
        // The two length bytes are the additional data, so a changed length fails authentication.
        const crypto::ByteView aad(frameBuffer_.data() + pos, 2);
        const crypto::ByteView sealed(frameBuffer_.data() + pos + 2, length + crypto::kTagSize);
        const auto plain = writer_->open(crypto::nonce(inCounter_++), aad, sealed);
        pos += 2 + length + crypto::kTagSize;
        // A frame that does not authenticate ends the session: nothing after it
        // can be trusted, and the counters no longer agree.
        if (!plain) {
            open_ = false;
            break;
        }
        receivePlain(text(*plain));
    }
    // Only consumed frames are dropped; a partial frame stays at the front for the next call.
    frameBuffer_.erase(frameBuffer_.begin(), frameBuffer_.begin() + static_cast<long>(pos));
}

void Connection::receivePlain(std::string_view data) {
    Request request;
    // One read may hold several requests. The loop stops when the parser needs more bytes, or at a
    // malformed request, which also closes the connection.
    while (open_) {
        const bool wasSecure = secure_;
        const auto result = parser_.next(data, request);
        if (result == RequestParser::Result::Malformed) open_ = false;
        if (result != RequestParser::Result::Complete) return;
        handle(request);
        // Bytes that came in the clear must never count as sent by the verified
        // controller: whatever followed the request that turned encryption on,
        // in the same read, ends the connection.
        if (secure_ && !wasSecure && (!data.empty() || parser_.midRequest())) open_ = false;
    }
}

void Connection::send(const Bytes& message) {
    // Before verification, answers go out as plain bytes. This includes the pair-verify answer
    // that enables encryption, because handle replies before calling establish.
    if (!secure_) {
        output_.insert(output_.end(), message.begin(), message.end());
        return;
    }
    // Each piece becomes its own frame with its own nonce. A 2500-byte message gives frames of
    // 1024, 1024 and 452 bytes, the last with length bytes 0xC4 0x01. An empty message produces no
    // frame.
    for (std::size_t pos = 0; pos < message.size(); pos += kMaxFrame) {
        const std::size_t n = std::min(kMaxFrame, message.size() - pos);
        const std::uint8_t aad[2] = {static_cast<std::uint8_t>(n & 0xFF),
                                     static_cast<std::uint8_t>(n >> 8)};
        output_.insert(output_.end(), aad, aad + 2);
        reader_->seal(crypto::nonce(outCounter_++), aad, crypto::ByteView(message.data() + pos, n),
                      output_);
    }
}

void Connection::reply(int status, std::string_view contentType, std::string_view body) {
    send(response(status, contentType, body));
}

void Connection::replyJson(int status, const json& body) {
    reply(status, kJson, body.dump());
}

void Connection::sendEvent(
    const std::vector<std::pair<std::uint64_t, const Characteristic*>>& changed) {
    json list = json::array();
    for (const auto& [aid, c] : changed)
        list.push_back({{"aid", aid}, {"iid", c->iid()}, {"value", valueJson(c->value())}});
    json doc;
    doc["characteristics"] = std::move(list);
    send(response(200, kJson, doc.dump(), "EVENT/1.0"));
}

void Connection::handle(const Request& request) {
    const std::string_view target(request.target);
    const auto query = target.find('?');
    const std::string_view path = target.substr(0, query);
    const bool post = request.method == "POST";

    // The three pairing endpoints are matched before the secure check, which is how an unverified
    // connection reaches them.
    if (path == "/pair-setup" && post) {
        const Bytes answer = pairSetup_.handle(request.body);
        reply(200, kTlv, text(answer));
        // A finished setup is reported with an empty removal list: pairings changed, but no
        // session has to end.
        if (pairSetup_.takePaired()) host_.pairingsChanged({});
        return;
    }
    if (path == "/pair-verify" && post) {
        const Bytes answer = pairVerify_.handle(request.body);
        reply(200, kTlv, text(answer));
        // Keys are applied only after the reply is queued in the clear. They never replace the
        // keys of a connection that is already secure.
        if (auto keys = pairVerify_.takeKeys(); keys && !secure_) establish(*keys);
        return;
    }
    if (path == "/identify" && post) {
        if (host_.store().paired())
            return replyJson(400, {{"status", status::InsufficientPrivileges}});
        return reply(204);
    }
    // Unknown paths get 404 even before verification. Known paths need a secure session (470
    // otherwise), and a known path with an unsupported method falls through to 405.
    const bool known = path == "/accessories" || path == "/characteristics" || path == "/pairings";
    if (!known) return reply(404);
    if (!secure_) return replyJson(470, {{"status", status::InsufficientPrivileges}});

    if (path == "/accessories" && request.method == "GET") return getAccessories();
    if (path == "/characteristics" && request.method == "GET")
        return getCharacteristics(
            query == std::string_view::npos ? std::string() : request.target.substr(query + 1));
    if (path == "/characteristics" && request.method == "PUT")
        return putCharacteristics(request.body);
    if (path == "/pairings" && post) {
        const auto result = handlePairings(request.body, host_.store(), controller_);
        reply(200, kTlv, text(result.body));
        if (!result.removed.empty()) host_.pairingsChanged(result.removed);
        return;
    }
    reply(405);
}

void Connection::getAccessories() {
    replyJson(200, accessoriesDocument(host_.device()));
}

void Connection::getCharacteristics(const std::string& query) {
    ReadOptions options;
    std::vector<std::string_view> ids;
    // Parameters may come in any order. A later "id=" replaces the earlier list, and a parameter
    // without "=" gets an empty value.
    for (const auto part : split(query, '&')) {
        const auto eq = part.find('=');
        const auto name = part.substr(0, eq);
        const auto value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
        if (name == "id") ids = split(value, ',');
        if (name == "meta") options.meta = flag(value);
        if (name == "perms") options.perms = flag(value);
        if (name == "type") options.type = flag(value);
        if (name == "ev") options.ev = flag(value);
    }
    // A missing id parameter, or one whose first entry is empty as in "id=" or "id=,1.9", is a bad
    // request.
    if (ids.empty() || ids.front().empty())
        return replyJson(400, {{"status", status::InvalidValue}});

    // Every id resolved first: a read of readable characteristics with no
    // options (the usual one) is answered without building JSON objects.
    struct Item {
        std::uint64_t aid, iid;
        std::shared_ptr<Characteristic> characteristic;
        int code;
    };
    std::vector<Item> items;
    items.reserve(ids.size());
    bool allGood = true;
    for (const auto id : ids) {
        const auto parsed = parseId(id);
        // One unparseable id fails the whole request with 400, while ids that parse but match
        // nothing only mark their own entry.
        if (!parsed) return replyJson(400, {{"status", status::InvalidValue}});
        auto found = find(host_.device(), parsed->first, parsed->second);
        int code = status::Success;
        if (!found)
            code = status::NoSuchResource;
        else if (!(found->characteristic->spec().permissions & PairedRead))
            code = status::WriteOnly;
        if (code != status::Success) allGood = false;
        items.push_back({parsed->first, parsed->second,
                         found ? std::move(found->characteristic) : nullptr, code});
    }
    // With "id=1.9,1.10", both readable, this fast path is taken. Adding "&ev=1" or one unknown id
    // forces the full JSON build below.
    if (allGood && !options.meta && !options.perms && !options.type && !options.ev) {
        std::vector<std::pair<std::uint64_t, const Characteristic*>> plain;
        plain.reserve(items.size());
        for (const auto& item : items) plain.emplace_back(item.aid, item.characteristic.get());
        return reply(200, kJson, plainReadBody(plain));
    }

    json list = json::array();
    for (const auto& item : items) {
        if (item.code != status::Success) {
            list.push_back({{"aid", item.aid}, {"iid", item.iid}, {"status", item.code}});
            continue;
        }
        list.push_back(describe(*item.characteristic, item.aid, options,
                                subscribed(item.characteristic.get())));
    }
    // In a 207 answer every entry carries a status, so successful ones get an explicit Success; a
    // 200 answer leaves it out.
    if (!allGood)
        for (auto& entry : list)
            if (!entry.contains("status")) entry["status"] = status::Success;
    json doc;
    doc["characteristics"] = std::move(list);
    replyJson(allGood ? 200 : 207, doc);
}

void Connection::putCharacteristics(const Bytes& body) {
    // Parsing without exceptions yields a discarded value on bad JSON, which fails the object
    // check below and gives 400.
    const json doc = json::parse(text(body), nullptr, false);
    if (!doc.is_object() || !doc.contains("characteristics") || !doc["characteristics"].is_array())
        return replyJson(400, {{"status", status::InvalidValue}});

    json results = json::array();
    bool allGood = true;
    for (const auto& item : doc["characteristics"]) {
        // A malformed item ends the request with 400 at once; items before it in the array have
        // already been applied.
        if (!item.is_object() || !item.contains("aid") || !item.contains("iid") ||
            !item["aid"].is_number_unsigned() || !item["iid"].is_number_unsigned())
            return replyJson(400, {{"status", status::InvalidValue}});
        const auto aid = item["aid"].get<std::uint64_t>();
        const auto iid = item["iid"].get<std::uint64_t>();
        int code = status::Success;
        const auto found = find(host_.device(), aid, iid);
        if (!found) {
            code = status::NoSuchResource;
        } else {
            const auto& c = found->characteristic;
            // The subscription change comes first; a bad or unsupported ev skips any value in the
            // same item.
            if (item.contains("ev")) {
                const auto on = boolean(item["ev"]);
                if (!on)
                    code = status::InvalidValue;
                else if (!(c->spec().permissions & Events))
                    code = status::NotificationNotSupported;
                else if (*on)
                    subscriptions_.insert(c.get());
                else
                    subscriptions_.erase(c.get());
            }
            if (code == status::Success && item.contains("value")) {
                auto checked = checkWrite(c->spec(), item["value"]);
                if (auto* refused = std::get_if<int>(&checked)) {
                    code = *refused;
                } else {
                    Value value = std::get<Value>(std::move(checked));
                    // The value is stored under this connection's id before the host is told,
                    // matching the host's note that written values are already stored.
                    Access::storeFromController(*c, value, id_);
                    host_.written(*this, *found, value);
                }
            }
        }
        if (code != status::Success) allGood = false;
        results.push_back({{"aid", aid}, {"iid", iid}, {"status", code}});
    }
    // Full success is answered with an empty 204. Any failing item turns the answer into 207,
    // listing every item's status.
    if (allGood) return reply(204);
    replyJson(207, {{"characteristics", results}});
}

}  // namespace hap::detail
