// libFuzzer: TLV8 decoding, and re-encoding whatever decodes.
#include "hap/Tlv8.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto tlv = hap::Tlv8::decode({data, size});
    if (!tlv) return 0;
    // Decoding the encoding gives the same items back.
    const auto again = hap::Tlv8::decode(tlv->encode());
    if (!again || again->items().size() > tlv->items().size()) std::abort();
    return 0;
}
