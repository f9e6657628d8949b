#pragma once
// Standard Base64 (RFC 4648 section 4, with padding), as the bridge carries byte data.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace helmor::client {

std::string base64Encode(const std::vector<std::uint8_t>& bytes);

// Strict: only the standard alphabet, a length that is a multiple of 4, and at
// most two "=" that may only end the text.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace helmor::client
