/*
 * Checks the TLV8 encoder and decoder: values over 255 bytes are split into fragments of one type
 * and joined back, a separator keeps equal types apart, and truncated input is refused.
 */
#include "hap/Tlv8.h"

#include <gtest/gtest.h>

using hap::Bytes;
using hap::Tlv8;

TEST(Tlv8, LongValuesAreFragmentedAndJoined) {
    // 300 bytes split into a full 255-byte fragment and a 45-byte one: 300 - 255 = 45, which is
    // 0x2D.
    Bytes key(300);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    const Bytes encoded = Tlv8().addByte(6, 2).add(3, key).add(2, Bytes(16, 7)).encode();

    // 6 01 02 | 3 FF (255 bytes) | 3 2D (45 bytes) | 2 10 (16 bytes)
    ASSERT_EQ(encoded.size(), 3u + 2 + 255 + 2 + 45 + 2 + 16);
    EXPECT_EQ(encoded[3], 3);
    EXPECT_EQ(encoded[4], 255);
    EXPECT_EQ(encoded[5 + 255], 3);
    EXPECT_EQ(encoded[6 + 255], 45);

    const auto decoded = Tlv8::decode(encoded);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->items().size(), 3u);
    EXPECT_EQ(*decoded->find(3), key);
    EXPECT_EQ(decoded->byte(6), 2);
    EXPECT_EQ(*decoded->find(2), Bytes(16, 7));
}

TEST(Tlv8, BoundariesOfFragments) {
    // 0, 255 and 510 sit exactly on fragment edges, the others just either side or well past them;
    // the trailing item checks that decoding stops in the right place.
    for (std::size_t size : {0u, 1u, 254u, 255u, 256u, 510u, 511u, 1024u}) {
        const Bytes value(size, 0xAB);
        const auto decoded = Tlv8::decode(Tlv8().add(5, value).addByte(6, 1).encode());
        ASSERT_TRUE(decoded) << size;
        EXPECT_EQ(*decoded->find(5), value) << size;
        EXPECT_EQ(decoded->byte(6), 1) << size;
    }
}

TEST(Tlv8, SeparatorKeepsEqualTypesApart) {
    // The separator encodes as type 0xFF with length 0 and decodes as an item of its own, hence
    // three items.
    const Bytes encoded = Tlv8().add(1, "alice").addSeparator().add(1, "bob").encode();
    EXPECT_EQ(encoded, (Bytes{1, 5, 'a', 'l', 'i', 'c', 'e', 0xFF, 0, 1, 3, 'b', 'o', 'b'}));
    const auto decoded = Tlv8::decode(encoded);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->items().size(), 3u);
    EXPECT_EQ(decoded->items()[2].value, (Bytes{'b', 'o', 'b'}));
}

TEST(Tlv8, ShortItemsOfOneTypeInARowStayApart) {
    // Only a full 255-byte fragment continues into the next item.
    const auto decoded = Tlv8::decode(Bytes{1, 1, 'a', 1, 1, 'b'});
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->items().size(), 2u);
}

TEST(Tlv8, TruncatedInputIsRefused) {
    // {6} lacks a length, {6,2,1} promises two bytes but has one, {6,1,1,3} ends on a lone type
    // byte; empty input decodes to an empty set.
    for (const Bytes& input : {Bytes{6}, Bytes{6, 2, 1}, Bytes{6, 1, 1, 3}}) {
        EXPECT_FALSE(Tlv8::decode(input));
    }
    EXPECT_TRUE(Tlv8::decode(Bytes{}));
}

TEST(Tlv8, ByteNeedsExactlyOneByte) {
    // Type 6 holds two bytes and type 7 none, so byte() gives nothing for either, and nothing for
    // the absent type 9.
    const auto decoded = Tlv8::decode(Bytes{6, 2, 1, 2, 7, 0});
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->byte(6));
    EXPECT_FALSE(decoded->byte(7));
    EXPECT_FALSE(decoded->byte(9));
}
