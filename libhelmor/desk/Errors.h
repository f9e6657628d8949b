#pragma once
// Error values, durations and the small text helpers every error message uses.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace helmor {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;
using Bytes = std::vector<std::uint8_t>;

// The outcome of an operation: no error, or the complete text of one.
// Texts nest as "context: cause", innermost cause last.
class [[nodiscard]] Error {
public:
    Error() = default;
    explicit Error(std::string text) : text_(std::move(text)) {}

    // "prefix: <inner text>"; wrapping no error gives no error.
    static Error wrap(std::string_view prefix, const Error& inner) {
        if (!inner) return {};
        return Error(std::string(prefix) + ": " + *inner.text_);
    }

    explicit operator bool() const { return text_.has_value(); }
    const std::string& text() const {
        static const std::string empty;
        return text_ ? *text_ : empty;
    }

private:
    std::optional<std::string> text_;
};

// A value or an error; the value is only meaningful when there is no error.
template <class T>
struct [[nodiscard]] Result {
    T value{};
    Error error;

    Result() = default;
    Result(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose, like a return value
    Result(Error e) : error(std::move(e)) {}  // NOLINT
    bool ok() const { return !error; }
};

// Largest units first: 1h0m0s, 1m30s, 1.5s, 500ms, 250µs, 0s.
std::string durationText(Duration d);

// Double quotes with backslash escapes, as a %q placeholder writes a text.
std::string quote(std::string_view text);

}  // namespace helmor
