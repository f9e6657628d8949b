#include "internal/protocol/Decoder.h"

namespace helmor::protocol {
namespace {

constexpr std::uint8_t kStart = 0xF2;
constexpr std::uint8_t kEnd = 0x7E;
constexpr std::size_t kOverhead = 6;  // two start bytes, opcode, length, checksum, end byte

}  // namespace

std::vector<Notification> DecodeResponses(const Bytes& value) {
    std::vector<Notification> found;
    std::size_t i = 0;
    while (value.size() - i >= kOverhead) {
        if (value[i] != kStart || value[i + 1] != kStart) {
            ++i;
            continue;
        }
        const std::uint8_t opcode = value[i + 2];
        const std::size_t n = value[i + 3];
        // A frame is never joined with the next notification value.
        if (n + kOverhead > value.size() - i) break;
        const auto payloadBegin = value.begin() + static_cast<std::ptrdiff_t>(i + 4);
        const auto payloadEnd = payloadBegin + static_cast<std::ptrdiff_t>(n);
        unsigned sum = opcode + static_cast<unsigned>(n);
        for (auto it = payloadBegin; it != payloadEnd; ++it) sum += *it;
        const std::uint8_t checksum = value[i + 4 + n];
        if (value[i + 5 + n] != kEnd || checksum != static_cast<std::uint8_t>(sum)) {
            // Resynchronise byte by byte: a valid frame may start inside a damaged one.
            ++i;
            continue;
        }
        found.push_back(Notification{opcode, Bytes(payloadBegin, payloadEnd), checksum});
        i += n + kOverhead;
    }
    return found;
}

}  // namespace helmor::protocol
