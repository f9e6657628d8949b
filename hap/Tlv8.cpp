/*
 * Builds and reads TLV8 item lists. add and its variants append typed items, and encode splits
 * each value into chunks of at most 255 bytes. decode rebuilds items, joining a chunk onto the
 * previous item when that one had exactly 255 bytes and the same type. find and byte look up the
 * first item of a type.
 */
#include "hap/Tlv8.h"

#include <algorithm>

namespace hap {

Tlv8& Tlv8::add(std::uint8_t type, std::span<const std::uint8_t> value) {
    items_.push_back({type, Bytes(value.begin(), value.end())});
    return *this;
}

Tlv8& Tlv8::add(std::uint8_t type, std::string_view value) {
    // The string's characters are reinterpreted as bytes with no change of encoding.
    return add(type, std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
}

Tlv8& Tlv8::addByte(std::uint8_t type, std::uint8_t value) {
    items_.push_back({type, Bytes{value}});
    return *this;
}

Tlv8& Tlv8::addSeparator() {
    // An empty item of the separator type keeps two consecutive values of one type apart when
    // decoded.
    items_.push_back({tlv::Separator, {}});
    return *this;
}

Bytes Tlv8::encode() const {
    Bytes out;
    for (const auto& item : items_) {
        std::size_t offset = 0;
        do {
            // A 300-byte value becomes a 255-byte chunk then a 45-byte one. The do-while still
            // writes one zero-length item for an empty value.
            const std::size_t n = std::min<std::size_t>(255, item.value.size() - offset);
            out.push_back(item.type);
            out.push_back(static_cast<std::uint8_t>(n));
            out.insert(out.end(), item.value.begin() + offset, item.value.begin() + offset + n);
            offset += n;
        } while (offset < item.value.size());
    }
    return out;
}

std::optional<Tlv8> Tlv8::decode(std::span<const std::uint8_t> data) {
    Tlv8 result;
    std::size_t pos = 0;
    bool lastWasFull = false;  // the previous item had 255 bytes and may continue
    while (pos < data.size()) {
        // A type byte without its length byte is malformed input.
        if (data.size() - pos < 2) return std::nullopt;
        const std::uint8_t type = data[pos];
        const std::size_t length = data[pos + 1];
        pos += 2;
        // Also rejects a length that runs past the end of the input.
        if (data.size() - pos < length) return std::nullopt;
        const auto value = data.subspan(pos, length);
        pos += length;
        // A 255-byte chunk followed by one of the same type continues the same value. Any other
        // type, or a shorter previous chunk, starts a new item.
        if (lastWasFull && result.items_.back().type == type) {
            auto& joined = result.items_.back().value;
            joined.insert(joined.end(), value.begin(), value.end());
        } else {
            result.items_.push_back({type, Bytes(value.begin(), value.end())});
        }
        lastWasFull = length == 255;
    }
    return result;
}

const Bytes* Tlv8::find(std::uint8_t type) const {
    const auto it = std::find_if(items_.begin(), items_.end(),
                                 [&](const TlvItem& i) { return i.type == type; });
    // The pointer refers into items_ and stays valid only while this object is neither changed nor
    // destroyed.
    return it == items_.end() ? nullptr : &it->value;
}

std::optional<std::uint8_t> Tlv8::byte(std::uint8_t type) const {
    const Bytes* value = find(type);
    // Nothing when the type is absent or its value is not exactly one byte long.
    if (!value || value->size() != 1) return std::nullopt;
    return (*value)[0];
}

}  // namespace hap
