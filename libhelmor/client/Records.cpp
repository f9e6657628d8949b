/*
 * Decodes the bridge's JSON records field by field through Reader, which finds each key by exact
 * spelling or else by letter case and keeps only the first failure. Because of that, every read
 * after a failure is skipped, and fields read before it keep their values. Around the decoders sit
 * the Failure factories, UUID normalisation into the 36-character lower-case form, the encoder for
 * outgoing stream messages, and an RFC 3339 parser that produces nanosecond time points. Nested
 * records and lists are decoded through the same decode overloads, so their errors surface as the
 * outer record's error.
 */
#include "client/Records.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <limits>
#include <type_traits>

#include "client/Base64.h"

namespace helmor::client {
namespace {

using json = nlohmann::json;

// Compares two strings ASCII letter by letter, ignoring case. Strings of different lengths are
// never equal.
bool sameLetters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Reads the members of one JSON object; the first failure sticks.
class Reader {
public:
    // A null object is accepted: every lookup then finds nothing and leaves the fields as they
    // are. Any other non-object fails at once.
    Reader(const json& object, std::string_view record) : object_(object), record_(record) {
        if (!object.is_object() && !object.is_null())
            err_ = Error("json: cannot read " + std::string(object.type_name()) + " into " +
                         std::string(record));
    }

    // An absent or null member leaves out unchanged.
    void text(std::string_view key, std::string& out) {
        if (const json* v = find(key, json::value_t::string, "text")) out = v->get<std::string>();
    }
    void boolean(std::string_view key, bool& out) {
        if (const json* v = find(key, json::value_t::boolean, "boolean")) out = v->get<bool>();
    }
    // Unsigned JSON numbers are compared as unsigned, because get<long long> would wrap a value
    // above INT64_MAX. For example, rssi 40000 fails the range [-32768, 32767] with "number out of
    // range".
    void integer(std::string_view key, long long& out, long long min, long long max) {
        const json* v = find(key, json::value_t::number_integer, "integer");
        if (!v) return;
        const bool fits = v->is_number_unsigned()
                              ? v->get<unsigned long long>() <= static_cast<unsigned long long>(max)
                              : v->get<long long>() >= min && v->get<long long>() <= max;
        if (!fits) return fail(key, "number out of range");
        out = v->get<long long>();
    }
    // An empty string counts as absent and leaves out unchanged, like a missing key.
    void time(std::string_view key, Time& out) {
        std::string s;
        text(key, s);
        if (s.empty()) return;
        auto t = parseTime(s);
        if (!t) return fail(key, "invalid time " + quote(s));
        out = *t;
    }
    // An empty string is treated as absent here as well, so out keeps its previous bytes.
    void bytes(std::string_view key, Bytes& out) {
        std::string s;
        text(key, s);
        if (s.empty()) return;
        auto b = base64Decode(s);
        if (!b) return fail(key, "invalid Base64 data");
        out = std::move(*b);
    }
    // out is cleared only once an array is found. Texts before a non-text item stay in out when
    // the error is recorded.
    void texts(std::string_view key, std::vector<std::string>& out) {
        const json* v = find(key, json::value_t::array, "list");
        if (!v) return;
        out.clear();
        for (const auto& item : *v) {
            if (!item.is_string()) return fail(key, "expected a list of texts");
            out.push_back(item.get<std::string>());
        }
    }
    // Entries are merged into out without clearing it, so keys already present and not in the JSON
    // remain.
    void textMap(std::string_view key, std::map<std::string, std::string>& out) {
        const json* v = find(key, json::value_t::object, "object");
        if (!v) return;
        for (const auto& [k, item] : v->items()) {
            if (!item.is_string()) return fail(key, "expected an object of texts");
            out[k] = item.get<std::string>();
        }
    }
    // The vector overload of decode clears out and decodes each item. err_ is still empty here,
    // because find returns null once an error is set.
    template <class T>
    void list(std::string_view key, std::vector<T>& out) {
        if (const json* v = find(key, json::value_t::array, "list"))
            if (auto err = decode(*v, out)) err_ = err;
    }
    // The nested record is decoded into a fresh value, so out is set only when the whole record
    // succeeds.
    template <class T>
    void record(std::string_view key, std::optional<T>& out) {
        const json* v = find(key, json::value_t::object, "object");
        if (!v) return;
        T value;
        if (auto err = decode(*v, value)) {
            err_ = err;
            return;
        }
        out = std::move(value);
    }

    Error error() const { return err_; }

private:
    // The member for key (exact spelling first, then any letter case), or null when
    // it is absent, null, or of the wrong type (which is recorded).
    const json* find(std::string_view key, json::value_t type, std::string_view what) {
        // This guard makes the first failure stick: once err_ is set, or when the value was not an
        // object, every later read is skipped.
        if (err_ || !object_.is_object()) return nullptr;
        const json* v = nullptr;
        if (auto it = object_.find(key); it != object_.end()) {
            v = &*it;
        } else {
            // A case-insensitive match takes the first key in the object's iteration order, which
            // for nlohmann::json is sorted key order.
            for (const auto& [k, item] : object_.items())
                if (sameLetters(k, key)) {
                    v = &item;
                    break;
                }
        }
        if (!v || v->is_null()) return nullptr;
        // Both signed and unsigned JSON integers satisfy an integer request. Floating-point
        // numbers fail with "expected integer, got number".
        const bool integerWanted = type == json::value_t::number_integer;
        const bool ok = integerWanted ? v->is_number_integer() : v->type() == type;
        if (!ok) {
            fail(key, "expected " + std::string(what) + ", got " + v->type_name());
            return nullptr;
        }
        return v;
    }
    // Only the first failure is kept. Messages read like "json: ScanResult.rssi: number out of
    // range".
    void fail(std::string_view key, const std::string& why) {
        if (!err_)
            err_ = Error("json: " + std::string(record_) + "." + std::string(key) + ": " + why);
    }

    const json& object_;
    std::string_view record_;
    Error err_;
};

// Accepts lower-case hex only. NormalizeUUID lower-cases the text before checking it.
bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Reads n decimal digits starting at index at, or returns -1 if any of them is missing or is not a
// digit. For example, digits("2006-01", 5, 2) is 1.
int digits(std::string_view s, std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (i >= s.size() || s[i] < '0' || s[i] > '9') return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

}  // namespace

// For example, bridge(404, "Not Found", "") gives "tolvek: 404 Not Found" with status() 404.
Failure Failure::bridge(int status, const std::string& title, const std::string& detail) {
    std::string text = "tolvek: " + std::to_string(status) + " " + title;
    if (!detail.empty()) text += ": " + detail;
    Failure f{Error(text)};
    f.status_ = status;
    return f;
}

Failure Failure::streamClosed() {
    Failure f{Error("tolvek: stream closed")};
    f.streamClosed_ = true;
    return f;
}

// The copy keeps the status and the stream-closed flag, so callers can still branch on a wrapped
// failure.
Failure Failure::wrap(std::string_view prefix) const {
    Failure f = *this;
    f.error_ = Error::wrap(prefix, error_);
    return f;
}

// The text is trimmed, a lower-case "0x" is stripped, and the rest is lower-cased. "180D" becomes
// "0000180d" followed by kBase. An 8-character value gets kBase appended. A 32-character value
// gets dashes in the 8-4-4-4-12 layout. Texts of any other length are checked as they stand.
Result<std::string> NormalizeUUID(std::string_view text) {
    const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    if (text.substr(0, 2) == "0x") text.remove_prefix(2);
    std::string s(text);
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static constexpr const char* kBase = "-0000-1000-8000-00805f9b34fb";
    if (s.size() == 4)
        s = "0000" + s + kBase;
    else if (s.size() == 8)
        s += kBase;
    else if (s.size() == 32)
        s = s.substr(0, 8) + "-" + s.substr(8, 4) + "-" + s.substr(12, 4) + "-" + s.substr(16, 4) +
            "-" + s.substr(20);
    // Exactly 36 characters, with dashes at 8, 13, 18 and 23 and hex digits everywhere else. The
    // error quotes the text after these rewrites.
    bool valid = s.size() == 36;
    for (std::size_t i = 0; valid && i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        valid = dash ? s[i] == '-' : isHex(s[i]);
    }
    if (!valid) return Error("tolvek: invalid UUID " + quote(s));
    return s;
}

// Only the argument is normalised, and it is compared against serviceUuids as decoded. An
// unparsable argument matches nothing.
bool ScanResult::HasService(const std::string& uuid) const {
    auto canonical = NormalizeUUID(uuid);
    if (!canonical.ok()) return false;
    return std::find(serviceUuids.begin(), serviceUuids.end(), canonical.value) !=
           serviceUuids.end();
}

// Fields are read in order. A failure leaves the fields before it decoded and those after it
// untouched.
Error decode(const json& j, Device& out) {
    Reader r(j, "Device");
    r.text("id", out.id);
    r.text("address", out.address);
    r.text("name", out.name);
    r.boolean("enabled", out.enabled);
    r.text("state", out.state);
    r.text("lastError", out.lastError);
    r.time("connectedSince", out.connectedSince);
    r.integer("reconnects", out.reconnects, INT64_MIN, INT64_MAX);
    r.time("createdAt", out.createdAt);
    r.text("streamPath", out.streamPath);
    return r.error();
}

Error decode(const json& j, Characteristic& out) {
    Reader r(j, "Characteristic");
    r.text("uuid", out.uuid);
    r.text("name", out.name);
    r.texts("flags", out.flags);
    return r.error();
}

Error decode(const json& j, Service& out) {
    Reader r(j, "Service");
    r.text("uuid", out.uuid);
    r.text("name", out.name);
    r.boolean("primary", out.primary);
    r.list("characteristics", out.characteristics);
    return r.error();
}

Error decode(const json& j, ScanResult& out) {
    Reader r(j, "ScanResult");
    r.text("address", out.address);
    r.text("name", out.name);
    // The range check matches int16_t, so the cast is exact. An absent rssi writes 0 into
    // out.rssi, because the temporary starts at 0.
    long long rssi = 0;
    r.integer("rssi", rssi, INT16_MIN, INT16_MAX);
    out.rssi = static_cast<std::int16_t>(rssi);
    r.texts("serviceUuids", out.serviceUuids);
    r.textMap("manufacturerData", out.manufacturerData);
    r.boolean("connected", out.connected);
    r.boolean("bridged", out.bridged);
    r.time("lastSeen", out.lastSeen);
    return r.error();
}

Error decode(const json& j, ScanStatus& out) {
    Reader r(j, "ScanStatus");
    r.boolean("scanning", out.scanning);
    r.time("startedAt", out.startedAt);
    r.time("endsAt", out.endsAt);
    r.text("error", out.error);
    r.list("results", out.results);
    return r.error();
}

// The record name "wsOut" prefixes this record's error messages, as in "json: wsOut.data: invalid
// Base64 data".
Error decode(const json& j, WsOut& out) {
    Reader r(j, "wsOut");
    r.text("id", out.id);
    r.text("type", out.type);
    r.text("characteristic", out.characteristic);
    r.bytes("data", out.data);
    r.text("state", out.state);
    r.record("device", out.device);
    r.text("error", out.error);
    r.time("time", out.time);
    return r.error();
}

void decodeErrorBody(const json& j, int& status, std::string& title, std::string& detail) {
    if (!j.is_object()) return;
    // A reader each: a member of the wrong type leaves only its own value.
    long long s = status;
    Reader(j, "Error").integer("status", s, INT32_MIN, INT32_MAX);
    status = static_cast<int>(s);
    Reader(j, "Error").text("title", title);
    Reader(j, "Error").text("detail", detail);
}

// ordered_json keeps insertion order, so the output reads id, type, characteristic, data,
// withoutResponse. Only type is always present, and data goes out as Base64.
std::string encode(const WsIn& m) {
    nlohmann::ordered_json j;
    if (!m.id.empty()) j["id"] = m.id;
    j["type"] = m.type;
    if (!m.characteristic.empty()) j["characteristic"] = m.characteristic;
    if (!m.data.empty()) j["data"] = base64Encode(m.data);
    if (m.withoutResponse) j["withoutResponse"] = true;
    return j.dump();
}

std::optional<Time> parseTime(std::string_view s) {
    // 2006-01-02T15:04:05[.frac](Z|+07:00)
    if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
        return std::nullopt;
    // The date and time fields sit at fixed offsets. A missing or non-digit field gives -1 from
    // digits and fails the range check below.
    std::tm tm{};
    tm.tm_year = digits(s, 0, 4) - 1900;
    tm.tm_mon = digits(s, 5, 2) - 1;
    tm.tm_mday = digits(s, 8, 2);
    tm.tm_hour = digits(s, 11, 2);
    tm.tm_min = digits(s, 14, 2);
    tm.tm_sec = digits(s, 17, 2);
    // A year of -1 from digits makes tm_year -1901, which fails the check. A second of 60 admits a
    // leap second, which timegm carries into the next minute.
    if (tm.tm_year < -1900 || tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 ||
        tm.tm_mday > 31 || tm.tm_hour < 0 || tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59 ||
        tm.tm_sec < 0 || tm.tm_sec > 60)
        return std::nullopt;
    // The length check of at least 20 guarantees that s[19] exists.
    std::size_t i = 19;
    long long nanos = 0;
    // Digits past the ninth are dropped, and fewer than nine are scaled up: ".5" gives 500000000
    // nanoseconds. A dot with no digits after it fails.
    if (s[i] == '.') {
        std::size_t n = 0;
        for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++n)
            if (n < 9) nanos = nanos * 10 + (s[i] - '0');
        if (n == 0) return std::nullopt;
        for (; n < 9; ++n) nanos *= 10;
    }
    long long offset = 0;
    // 'Z' must be the last character. Otherwise the text must end in exactly six characters of the
    // form ±hh:mm.
    if (i < s.size() && s[i] == 'Z' && i + 1 == s.size()) {
        offset = 0;
    } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
        const int hh = digits(s, i + 1, 2), mm = digits(s, i + 4, 2);
        if (hh < 0 || hh > 23 || mm < 0 || mm > 59) return std::nullopt;
        // "+07:00" gives 25200 seconds, which is subtracted below to reach UTC.
        offset = (hh * 60LL + mm) * 60 * (s[i] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    // A time point counts nanoseconds in 64 bits, from 1677 to 2262: a date outside that
    // range is refused like any unreadable one instead of wrapping around.
    static_assert(std::is_same_v<Time::duration, std::chrono::nanoseconds>);
    // timegm reads tm as UTC, and 128 bits hold the product before the range check. For example,
    // "2006-01-02T15:04:05.5+07:00" gives 08:04:05 UTC in seconds, times 1e9, plus 500000000.
    const __int128 total = (static_cast<__int128>(timegm(&tm)) - offset) * 1'000'000'000 + nanos;
    if (total < std::numeric_limits<Time::rep>::min() ||
        total > std::numeric_limits<Time::rep>::max())
        return std::nullopt;
    return Time(Time::duration(static_cast<Time::rep>(total)));
}

}  // namespace helmor::client
