/*
 * Formats durations and quotes texts for error messages. durationText picks the largest unit the
 * magnitude reaches and passes the whole part and the remainder to trimmedDecimal. trimmedDecimal
 * zero-pads the remainder to the unit's digit count and then strips trailing zeros. quote escapes
 * control bytes one at a time and copies every other byte unchanged.
 */
#include "desk/Errors.h"

#include <cstdio>

namespace helmor {
namespace {

// Seconds with the fraction only when there is one: 1.5, 30, 0.25.
std::string trimmedDecimal(long long whole, long long fraction, int digits) {
    std::string text = std::to_string(whole);
    if (fraction == 0) return text;
    std::string frac = std::to_string(fraction);
    // Padding comes before trimming: 1 000 500 ns gives whole 1 and fraction 500 with 6 digits, so
    // "000500", then "0005", which prints as 1.0005ms.
    frac.insert(0, static_cast<std::size_t>(digits) - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return text + "." + frac;
}

}  // namespace

std::string durationText(Duration d) {
    long long ns = d.count();
    // Zero is special-cased so that it prints as "0s" rather than "0ns".
    if (ns == 0) return "0s";
    std::string sign;
    unsigned long long u;
    if (ns < 0) {
        sign = "-";
        // The negation is done in unsigned arithmetic, so even the most negative count gets its
        // magnitude without signed overflow.
        u = 0ULL - static_cast<unsigned long long>(ns);
    } else {
        u = static_cast<unsigned long long>(ns);
    }
    if (u < 1'000ULL) return sign + std::to_string(u) + "ns";
    if (u < 1'000'000ULL)
        return sign + trimmedDecimal(static_cast<long long>(u / 1'000), static_cast<long long>(u % 1'000), 3) + "µs";
    if (u < 1'000'000'000ULL)
        return sign + trimmedDecimal(static_cast<long long>(u / 1'000'000),
                                     static_cast<long long>(u % 1'000'000), 6) + "ms";
    const unsigned long long totalSecs = u / 1'000'000'000ULL;
    const long long nanos = static_cast<long long>(u % 1'000'000'000ULL);
    // For example, 5400.25 s gives hours 1, minutes 90 % 60 = 30, secs 0 and nanos 250000000,
    // which prints as "1h30m0.25s".
    const unsigned long long hours = totalSecs / 3600, minutes = totalSecs / 60 % 60, secs = totalSecs % 60;
    std::string text = sign;
    if (hours > 0) text += std::to_string(hours) + "h";
    // Minutes are printed whenever hours are, so exactly 3600 s prints as "1h0m0s".
    if (hours > 0 || minutes > 0) text += std::to_string(minutes) + "m";
    return text + trimmedDecimal(static_cast<long long>(secs), nanos, 9) + "s";
}

std::string quote(std::string_view text) {
    std::string out = "\"";
    // Iterating as unsigned char makes bytes of 0x80 and above compare as large values, so they
    // reach the pass-through branch.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\v': out += "\\v"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[5];
                    // Only bytes below 0x80 reach this point, so "\x" plus two hex digits and the
                    // terminator always fit in 5 chars.
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);  // UTF-8 passes through unchanged
                }
        }
    }
    return out + "\"";
}

}  // namespace helmor
