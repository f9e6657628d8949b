// libFuzzer target: the decoder that cuts the desk's FE62 notification values
// into reply frames. Input: one notification value. Checked on every input:
// - every frame found stands in the value as F2 F2 opcode n payload checksum 7E,
//   the frames in order and without overlap;
// - each frame's checksum is that of its opcode, length and payload.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "internal/protocol/Decoder.h"

namespace {

void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const helmor::Bytes value(data, data + size);
    const auto frames = helmor::protocol::DecodeResponses(value);
    auto from = value.begin();
    for (const auto& frame : frames) {
        check(frame.payload.size() <= 0xFF, "payload longer than its length byte allows");
        unsigned sum = frame.opcode + static_cast<unsigned>(frame.payload.size());
        for (auto b : frame.payload) sum += b;
        check(frame.checksum == static_cast<std::uint8_t>(sum), "checksum does not match");
        helmor::Bytes bytes{0xF2, 0xF2, frame.opcode,
                            static_cast<std::uint8_t>(frame.payload.size())};
        bytes.insert(bytes.end(), frame.payload.begin(), frame.payload.end());
        bytes.push_back(frame.checksum);
        bytes.push_back(0x7E);
        const auto at = std::search(from, value.end(), bytes.begin(), bytes.end());
        check(at != value.end(), "frame not in the value, out of order or overlapping");
        from = at + static_cast<std::ptrdiff_t>(bytes.size());
    }
    return 0;
}
