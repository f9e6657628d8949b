#pragma once
// The Tolvek bridge's wire records and the client's error values.

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/Errors.h"

namespace helmor::client {

using Time = std::chrono::system_clock::time_point;  // the zero value stands for "absent"
using Deadline = Clock::time_point;

// A failed client call: its complete text, and what callers branch on.
class [[nodiscard]] Failure {
public:
    Failure() = default;
    Failure(Error e) : error_(std::move(e)) {}  // NOLINT: converts like a return value
    // The bridge's error reply, "tolvek: %d %s: %s" or "tolvek: %d %s".
    static Failure bridge(int status, const std::string& title, const std::string& detail);
    // ErrStreamClosed.
    static Failure streamClosed();

    explicit operator bool() const { return static_cast<bool>(error_); }
    const std::string& text() const { return error_.text(); }
    const Error& error() const { return error_; }
    // The HTTP status of a bridge error reply inside, else 0.
    int status() const { return status_; }
    bool isStreamClosed() const { return streamClosed_; }
    // "prefix: text", keeping what the failure is.
    Failure wrap(std::string_view prefix) const;

private:
    Error error_;
    int status_ = 0;
    bool streamClosed_ = false;
};

template <class T>
struct [[nodiscard]] Outcome {
    T value{};
    Failure failure;

    Outcome() = default;
    Outcome(T v) : value(std::move(v)) {}          // NOLINT
    Outcome(Failure f) : failure(std::move(f)) {}  // NOLINT
    Outcome(Error e) : failure(std::move(e)) {}    // NOLINT
    bool ok() const { return !failure; }
};

struct Device {
    std::string id;
    std::string address;
    std::string name;
    bool enabled = false;
    std::string state;
    std::string lastError;
    Time connectedSince{};
    long long reconnects = 0;
    Time createdAt{};
    std::string streamPath;
};

struct Characteristic {
    std::string uuid;
    std::string name;
    std::vector<std::string> flags;
};

struct Service {
    std::string uuid;
    std::string name;
    bool primary = false;
    std::vector<Characteristic> characteristics;
};

struct ScanResult {
    std::string address;
    std::string name;
    std::int16_t rssi = 0;
    std::vector<std::string> serviceUuids;
    std::map<std::string, std::string> manufacturerData;
    bool connected = false;
    bool bridged = false;
    Time lastSeen{};

    bool HasService(const std::string& uuid) const;
};

struct ScanStatus {
    bool scanning = false;
    Time startedAt{};
    Time endsAt{};
    std::string error;
    std::vector<ScanResult> results;
};

// A message from the bridge on a device stream.
struct WsOut {
    std::string id;
    std::string type;
    std::string characteristic;
    Bytes data;
    std::string state;
    std::optional<Device> device;
    std::string error;
    Time time{};
};

// A message to the bridge on a device stream.
struct WsIn {
    std::string id;
    std::string type;
    std::string characteristic;
    Bytes data;
    bool withoutResponse = false;
};

// The canonical lower-case 36-character form, or "tolvek: invalid UUID %q".
Result<std::string> NormalizeUUID(std::string_view text);

// Reading: keys match without regard to case, absent or null keys leave the field
// empty, unknown keys are ignored. A member of the wrong type fails.
Error decode(const nlohmann::json& j, Device& out);
Error decode(const nlohmann::json& j, Characteristic& out);
Error decode(const nlohmann::json& j, ScanResult& out);
Error decode(const nlohmann::json& j, Service& out);
Error decode(const nlohmann::json& j, ScanStatus& out);
Error decode(const nlohmann::json& j, WsOut& out);
// A reply taken as it is.
inline Error decode(const nlohmann::json& j, nlohmann::json& out) {
    out = j;
    return {};
}
template <class T>
Error decode(const nlohmann::json& j, std::vector<T>& out) {
    if (j.is_null()) return {};
    if (!j.is_array()) return Error("json: expected an array, got " + std::string(j.type_name()));
    out.clear();
    for (const auto& item : j) {
        T value;
        if (auto err = decode(item, value)) return err;
        out.push_back(std::move(value));
    }
    return {};
}
// The status, title and detail found in an error body replace those of the failure.
void decodeErrorBody(const nlohmann::json& j, int& status, std::string& title, std::string& detail);

// Writing: members that are empty and marked so are left out; a trailing line feed
// is added by the stream, not here.
std::string encode(const WsIn& message);

// RFC 3339 date-time, fractional seconds allowed; none for a date outside what Time holds
// (1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z).
std::optional<Time> parseTime(std::string_view text);

}  // namespace helmor::client
