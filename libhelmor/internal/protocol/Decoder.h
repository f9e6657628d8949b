#pragma once
// Cuts the desk's FE62 notification values into reply frames.

#include <cstdint>
#include <vector>

#include "internal/Errors.h"

namespace helmor::protocol {

// One decoded reply frame: F2 F2 opcode n payload[n] checksum 7E.
struct Notification {
    std::uint8_t opcode = 0;
    Bytes payload;
    std::uint8_t checksum = 0;
};

// Every valid frame in the value, in order. Damaged bytes are skipped one at a
// time; a frame that runs past the end ends decoding of this value. Never fails.
std::vector<Notification> DecodeResponses(const Bytes& value);

}  // namespace helmor::protocol
