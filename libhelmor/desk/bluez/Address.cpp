/*
 * Validates and compares BlueZ device addresses. parseAddress checks the length, the colon
 * positions and the hex digits in one pass while it builds an upper-case copy. sameAddress
 * compares two texts byte by byte, ignoring case.
 */
#include "desk/bluez/Address.h"

#include <cctype>

namespace helmor::bluez {

Result<std::string> parseAddress(std::string_view text) {
    constexpr std::size_t kLength = 17;  // 6 pairs and 5 colons
    if (text.size() != kLength) return Error("invalid address string: " + std::string(text));
    std::string canonical(text);
    for (std::size_t i = 0; i < kLength; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Positions 2, 5, 8, 11 and 14 must be colons, and every other position a hex digit.
        const bool separator = i % 3 == 2;
        if (separator ? c != ':' : !std::isxdigit(c))
            return Error("invalid BD_ADDR: " + std::string(text));
        canonical[i] = static_cast<char>(std::toupper(c));
    }
    return canonical;
}

bool sameAddress(std::string_view a, std::string_view b) {
    // No parsing is done here: texts of different length differ, and a malformed text matches only
    // itself in any letter case.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace helmor::bluez
