#pragma once
// Error values, durations and the small text helpers every error message uses.
// How the library fails: inside it, nothing throws; an operation returns an Error
// (empty for success) or a Result<T>, and the C interface turns a failure into its
// -1/0 result and a copy of the text.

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
    Result(T v) : value(std::move(v)) {}      // NOLINT: implicit on purpose, like a return value
    Result(Error e) : error(std::move(e)) {}  // NOLINT
    bool ok() const { return !error; }
};

// Largest units first: 1h0m0s, 1m30s, 1.5s, 500ms, 250µs, 0s.
std::string durationText(Duration d);

// Double quotes with backslash escapes, as a %q placeholder writes a text:
// printable characters stay, control and other non-printable characters become
// \n, \x7f, \u200b, \U000e0001 and the like, and every byte that is not part
// of well-formed UTF-8 becomes \xff, so the result is always valid UTF-8.
std::string quote(std::string_view text);

// The text with every run of bytes that is not well-formed UTF-8 replaced by
// U+FFFD, for texts that leave the library as UTF-8.
std::string validUtf8(std::string_view text);

}  // namespace helmor
