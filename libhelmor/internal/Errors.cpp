/*
 * Formats durations and texts for error messages. durationText picks the largest unit that fits a
 * nanosecond count. quote and validUtf8 walk a text one code point at a time through decodeRune,
 * which checks each UTF-8 sequence against the shape its first byte requires. quote escapes
 * whatever isPrintable rejects, using a binary search over the included ranges, and writes stray
 * bytes as \x and two hex digits. validUtf8 keeps well-formed sequences and turns each run of
 * stray bytes into one U+FFFD.
 */
#include "internal/Errors.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

namespace helmor {
namespace {

// Seconds with the fraction only when there is one: 1.5, 30, 0.25.
std::string trimmedDecimal(long long whole, long long fraction, int digits) {
    std::string text = std::to_string(whole);
    if (fraction == 0) return text;
    std::string frac = std::to_string(fraction);
    // The fraction is left-padded to digits places before trailing zeros are dropped. 1.05 s
    // arrives as fraction 50000000 with 9 digits, becomes "050000000", then "05", giving "1.05".
    // This needs fraction below 10^digits, which each caller's modulo ensures.
    frac.insert(0, static_cast<std::size_t>(digits) - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return text + "." + frac;
}

struct CodePointRange {
    char32_t first, last;
};

constexpr CodePointRange kPrintable[] = {
#include "internal/PrintableTable.inc"
};

bool isPrintable(char32_t c) {
    // upper_bound finds the first range starting after c, so only the range before it can contain
    // c. This relies on the ranges being sorted by first and not overlapping.
    auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), c,
                               [](char32_t v, const CodePointRange& r) { return v < r.first; });
    return it != std::begin(kPrintable) && c <= std::prev(it)->last;
}

// What a well-formed UTF-8 sequence starting with this byte looks like: its
// length and the range its second byte must fall in (which rules out overlong
// forms, surrogates and values past U+10FFFF). Length 0: no sequence starts so.
struct SequenceShape {
    std::size_t width;
    unsigned char low, high;
};

SequenceShape shapeOf(unsigned char first) {
    if (first >= 0xC2 && first <= 0xDF) return {2, 0x80, 0xBF};
    if (first == 0xE0) return {3, 0xA0, 0xBF};
    if (first == 0xED) return {3, 0x80, 0x9F};
    if (first >= 0xE1 && first <= 0xEF) return {3, 0x80, 0xBF};
    if (first == 0xF0) return {4, 0x90, 0xBF};
    if (first >= 0xF1 && first <= 0xF3) return {4, 0x80, 0xBF};
    if (first == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// The code point at i and its length in bytes; no code point and a length of 1
// for a byte that starts no well-formed sequence.
std::pair<std::optional<char32_t>, std::size_t> decodeRune(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    if (byte(0) < 0x80) return {byte(0), 1};
    const SequenceShape shape = shapeOf(byte(0));
    // A bad lead byte or a truncated sequence consumes only one byte, so the caller resumes at the
    // next byte and still finds a valid sequence that starts there.
    if (shape.width == 0 || i + shape.width > text.size()) return {std::nullopt, 1};
    if (byte(1) < shape.low || byte(1) > shape.high) return {std::nullopt, 1};
    // The lead byte keeps 7 - width payload bits (mask 0x1F, 0x0F or 0x07). For C3 A9 that gives
    // 0x03, then 0x03 << 6 | 0x29 = 0xE9.
    char32_t c = byte(0) & (0x7F >> shape.width);
    for (std::size_t k = 1; k < shape.width; ++k) {
        if ((byte(k) & 0xC0) != 0x80) return {std::nullopt, 1};
        c = c << 6 | (byte(k) & 0x3F);
    }
    return {c, shape.width};
}

void appendHex(std::string& out, const char* prefix, std::uint32_t value, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, value);
    out += buf;
}

// One code point the way a %q placeholder writes it; encoded holds its bytes.
void appendEscaped(std::string& out, char32_t c, std::string_view encoded) {
    switch (c) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\a':
            out += "\\a";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\f':
            out += "\\f";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\v':
            out += "\\v";
            return;
        default:
            break;
    }
    if (isPrintable(c))
        out.append(encoded);
    else if (c < 0x80)
        appendHex(out, "\\x", c, 2);
    else if (c < 0x10000)
        appendHex(out, "\\u", c, 4);
    else
        appendHex(out, "\\U", c, 8);
}

}  // namespace

std::string durationText(Duration d) {
    long long ns = d.count();
    if (ns == 0) return "0s";
    std::string sign;
    unsigned long long u;
    if (ns < 0) {
        sign = "-";
        // Negating in unsigned arithmetic keeps the most negative count from overflowing.
        u = 0ULL - static_cast<unsigned long long>(ns);
    } else {
        u = static_cast<unsigned long long>(ns);
    }
    if (u < 1'000ULL) return sign + std::to_string(u) + "ns";
    if (u < 1'000'000ULL)
        return sign +
               trimmedDecimal(static_cast<long long>(u / 1'000), static_cast<long long>(u % 1'000),
                              3) +
               "µs";
    if (u < 1'000'000'000ULL)
        return sign +
               trimmedDecimal(static_cast<long long>(u / 1'000'000),
                              static_cast<long long>(u % 1'000'000), 6) +
               "ms";
    // From one second up the text is h/m/s: 5400 s gives hours 1, minutes 30, secs 0, so
    // "1h30m0s". Minutes are always written when hours are, so "1h0m5s" keeps its middle field.
    const unsigned long long totalSecs = u / 1'000'000'000ULL;
    const long long nanos = static_cast<long long>(u % 1'000'000'000ULL);
    const unsigned long long hours = totalSecs / 3600, minutes = totalSecs / 60 % 60,
                             secs = totalSecs % 60;
    std::string text = sign;
    if (hours > 0) text += std::to_string(hours) + "h";
    if (hours > 0 || minutes > 0) text += std::to_string(minutes) + "m";
    return text + trimmedDecimal(static_cast<long long>(secs), nanos, 9) + "s";
}

std::string quote(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto [rune, width] = decodeRune(text, i);
        if (!rune) {
            // A byte outside any well-formed sequence is written as its hex value, so the output
            // stays valid UTF-8.
            appendHex(out, "\\x", static_cast<unsigned char>(text[i]), 2);
        } else {
            appendEscaped(out, *rune, text.substr(i, width));
        }
        i += width;
    }
    return out + "\"";
}

std::string validUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool inInvalidRun = false;
    for (std::size_t i = 0; i < text.size();) {
        const auto [rune, width] = decodeRune(text, i);
        if (!rune) {
            // Only the first byte of an invalid run adds U+FFFD. inInvalidRun clears at the next
            // well-formed code point, so two stray bytes between "a" and "b" yield a single
            // replacement.
            if (!inInvalidRun) out += "\uFFFD";
        } else {
            out.append(text.substr(i, width));
        }
        inInvalidRun = !rune;
        i += width;
    }
    return out;
}

}  // namespace helmor
