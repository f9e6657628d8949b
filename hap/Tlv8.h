#pragma once
// TLV8 as HomeKit pairing messages use it: one type byte, one length byte, up to
// 255 value bytes. A longer value is split into consecutive items of the same
// type; a reader joins consecutive items of one type back together, so two
// distinct values of one type in a row need a separator item between them.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace hap {

using Bytes = std::vector<std::uint8_t>;

namespace tlv {
enum Type : std::uint8_t {
    Method = 0x00,
    Identifier = 0x01,
    Salt = 0x02,
    PublicKey = 0x03,
    Proof = 0x04,
    EncryptedData = 0x05,
    State = 0x06,
    Error = 0x07,
    RetryDelay = 0x08,
    Certificate = 0x09,
    Signature = 0x0A,
    Permissions = 0x0B,
    FragmentData = 0x0C,
    FragmentLast = 0x0D,
    Flags = 0x13,
    Separator = 0xFF,
};

enum ErrorCode : std::uint8_t {
    Unknown = 0x01,
    Authentication = 0x02,
    Backoff = 0x03,
    MaxPeers = 0x04,
    MaxTries = 0x05,
    Unavailable = 0x06,
    Busy = 0x07,
};
}  // namespace tlv

struct TlvItem {
    std::uint8_t type;
    Bytes value;
};

class Tlv8 {
public:
    Tlv8& add(std::uint8_t type, std::span<const std::uint8_t> value);
    Tlv8& add(std::uint8_t type, std::string_view value);
    Tlv8& addByte(std::uint8_t type, std::uint8_t value);
    Tlv8& addSeparator();
    Bytes encode() const;

    // Nothing when the input ends inside an item.
    static std::optional<Tlv8> decode(std::span<const std::uint8_t> data);

    // The first item of the type, or nothing.
    const Bytes* find(std::uint8_t type) const;
    std::optional<std::uint8_t> byte(std::uint8_t type) const;
    const std::vector<TlvItem>& items() const { return items_; }

private:
    std::vector<TlvItem> items_;
};

}  // namespace hap
