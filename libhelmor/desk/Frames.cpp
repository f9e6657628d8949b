#include "desk/Frames.h"

#include <cmath>

namespace helmor::frames {

Bytes command(std::uint8_t opcode, const Bytes& payload) {
    Bytes frame;
    frame.reserve(payload.size() + 6);
    frame.push_back(0xF1);
    frame.push_back(0xF1);
    frame.push_back(opcode);
    frame.push_back(static_cast<std::uint8_t>(payload.size()));
    unsigned sum = opcode + static_cast<unsigned>(payload.size());
    for (auto b : payload) {
        sum += b;
        frame.push_back(b);
    }
    frame.push_back(static_cast<std::uint8_t>(sum));
    frame.push_back(0x7E);
    return frame;
}

Bytes moveToHeight(double millimetres) {
    // std::round rounds halves away from zero; fmod keeps the low 16 bits of
    // any finite whole number without an out-of-range integer conversion.
    double low = std::isfinite(millimetres) ? std::fmod(std::round(millimetres), 65536.0) : 0.0;
    if (low < 0) low += 65536.0;
    const auto whole = static_cast<std::uint16_t>(low);
    return command(kMoveToHeight, {static_cast<std::uint8_t>(whole >> 8),
                                   static_cast<std::uint8_t>(whole & 0xFF)});
}

}  // namespace helmor::frames
