#pragma once
// Command frames host to desk: F1 F1 opcode n payload[n] checksum 7E.

#include <cstdint>

#include "internal/Errors.h"

namespace helmor::frames {

inline constexpr std::uint8_t kWake = 0x00;
inline constexpr std::uint8_t kMoveUp = 0x01;
inline constexpr std::uint8_t kMoveDown = 0x02;
inline constexpr std::uint8_t kPreset1 = 0x05;
inline constexpr std::uint8_t kPreset2 = 0x06;
inline constexpr std::uint8_t kRequestHeightLimits = 0x07;
inline constexpr std::uint8_t kMoveToHeight = 0x1B;
inline constexpr std::uint8_t kStop = 0x2B;
inline constexpr std::uint8_t kRequestSitStandTime = 0xA2;

// Reply opcodes the library reads.
inline constexpr std::uint8_t kHeightReport = 0x01;
inline constexpr std::uint8_t kSitStandReport = 0xA2;

// checksum = (opcode + n + sum of payload) mod 256
Bytes command(std::uint8_t opcode, const Bytes& payload = {});
// Target rounded half away from zero; the low 16 bits go big-endian.
Bytes moveToHeight(double millimetres);

}  // namespace helmor::frames
