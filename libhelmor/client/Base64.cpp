#include "client/Base64.h"

#include <openssl/evp.h>

#include <algorithm>

namespace helmor::client {
namespace {

bool inAlphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// OpenSSL's decoder is lenient (it skips blanks around the text and takes
// padding in odd places), so the text is checked first; returns the number of
// "=" at its end, or nothing for a text that is not strict Base64.
std::optional<std::size_t> strictPadding(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    if (!std::all_of(text.begin(), text.end() - static_cast<std::ptrdiff_t>(pad), inAlphabet))
        return std::nullopt;
    return pad;
}

const unsigned char* bytesOf(const char* text) {
    return reinterpret_cast<const unsigned char*>(text);
}

}  // namespace

std::string base64Encode(const std::vector<std::uint8_t>& bytes) {
    // One byte more for the NUL that EVP_EncodeBlock writes.
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
    const auto pad = strictPadding(text);
    if (!pad) return std::nullopt;
    std::vector<std::uint8_t> out(text.size() / 4 * 3);
    if (text.empty()) return out;
    // The padding decodes as zero bytes at the end, which are not data.
    const int written =
        EVP_DecodeBlock(out.data(), bytesOf(text.data()), static_cast<int>(text.size()));
    if (written < 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(written) - *pad);
    return out;
}

}  // namespace helmor::client
