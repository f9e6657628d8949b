/*
 * Checks the response decoder and the command frame builders byte by byte. DecodeResponses cuts
 * one notification value into frames, each with an opcode, a payload and the checksum as received.
 * Its table pins how it recovers from garbage, damaged frames and lengths that run past the end.
 * The Frames test pins the exact bytes of every command, including how moveToHeight rounds the
 * target and cuts it to 16 bits.
 */
#include <gtest/gtest.h>

#include "desk/Frames.h"
#include "internal/protocol/Decoder.h"

namespace helmor {
namespace {

using protocol::DecodeResponses;
using protocol::Notification;

struct DecodeCase {
    const char* name;
    Bytes value;
    std::vector<std::pair<std::uint8_t, Bytes>> want;  // opcode and payload of every frame
};

TEST(DecodeResponses, CutsValuesIntoFrames) {
    // A reply frame is start pair 0xF2 0xF2, opcode, length, payload, checksum, then 0x7E. Here
    // the payload begins with 0x02D0 = 720, and the checksum is 1 + 3 + 2 + 0xD0 = 0xD6. For 1100,
    // 0x044C gives 1 + 3 + 4 + 0x4C = 0x54.
    const Bytes height720 = {0xF2, 0xF2, 0x01, 0x03, 0x02, 0xD0, 0x00, 0xD6, 0x7E};
    const Bytes height1100 = {0xF2, 0xF2, 0x01, 0x03, 0x04, 0x4C, 0x00, 0x54, 0x7E};
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    // Flipping the checksum's low bit, or replacing the end byte at index 8, spoils a frame whose
    // shape is otherwise valid.
    Bytes badChecksum = height720;
    badChecksum[7] ^= 0x01;
    Bytes badEnd = height720;
    badEnd[8] = 0x7F;
    const Bytes empty = {0xF2, 0xF2, 0x2B, 0x00, 0x2B, 0x7E};
    const Bytes sitStand = {0xF2, 0xF2, 0xA2, 0x06, 1, 2, 3, 4, 5, 6, 0xBD, 0x7E};
    // A damaged frame whose length byte hides a valid frame that starts inside it.
    const Bytes hidden = join({{0xF2, 0xF2, 0x01, 0x09}, height720, {0x00, 0x00}});

    // A complete candidate with a wrong checksum or end byte is dropped and scanning goes on. In
    // hidden, length 9 claims all of height720 as payload, and the two zero bytes fail as checksum
    // and end, so the real frame inside is found next. A length that runs past the end of the
    // value stops decoding, even when a frame lies inside it. Six bytes is the shortest frame:
    // start pair, opcode, length, checksum, end.
    const DecodeCase cases[] = {
        {"one height report", height720, {{0x01, {0x02, 0xD0, 0x00}}}},
        {"two frames in order",
         join({height720, height1100}),
         {{0x01, {0x02, 0xD0, 0x00}}, {0x01, {0x04, 0x4C, 0x00}}}},
        {"empty payload", empty, {{0x2B, {}}}},
        {"sit/stand payload", sitStand, {{0xA2, {1, 2, 3, 4, 5, 6}}}},
        {"garbage around frames",
         join({{0x13, 0xF2, 0x37}, height720, {0xF2, 0x00}, height1100, {0xF2}}),
         {{0x01, {0x02, 0xD0, 0x00}}, {0x01, {0x04, 0x4C, 0x00}}}},
        {"wrong checksum skipped, next frame kept",
         join({badChecksum, height1100}),
         {{0x01, {0x04, 0x4C, 0x00}}}},
        {"wrong end byte skipped", join({badEnd, height1100}), {{0x01, {0x04, 0x4C, 0x00}}}},
        {"frame inside a damaged one", hidden, {{0x01, {0x02, 0xD0, 0x00}}}},
        {"length past the end stops, earlier frames kept",
         join({height720, {0xF2, 0xF2, 0x01, 0x03, 0x02, 0xD0}}),
         {{0x01, {0x02, 0xD0, 0x00}}}},
        {"length past the end hides a later frame",
         join({{0xF2, 0xF2, 0x01, 0x20}, height720}),
         {}},
        {"fewer than six bytes", {0xF2, 0xF2, 0x2B, 0x00, 0x2B}, {}},
        {"empty value", {}, {}},
        {"no start pair", {0xF1, 0xF1, 0x2B, 0x00, 0x2B, 0x7E}, {}},
        {"single start byte", {0xF2, 0x01, 0x2B, 0x00, 0x2B, 0x7E, 0x00}, {}},
    };
    for (const auto& c : cases) {
        const auto got = DecodeResponses(c.value);
        ASSERT_EQ(got.size(), c.want.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].opcode, c.want[i].first) << c.name << " #" << i;
            EXPECT_EQ(got[i].payload, c.want[i].second) << c.name << " #" << i;
        }
    }
}

TEST(DecodeResponses, KeepsTheReceivedChecksum) {
    // The decoded frame keeps the checksum byte it arrived with.
    const auto got = DecodeResponses({0xF2, 0xF2, 0x01, 0x03, 0x02, 0xD0, 0x00, 0xD6, 0x7E});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].checksum, 0xD6);
}

TEST(Frames, EveryCommand) {
    // Command frames carry an empty payload unless they are given one. For 65536 + 720 only 0x02D0
    // is left. -0.5 becomes -1, whose low 16 bits are 0xFFFF, with checksum 0x1B + 2 + 0xFF + 0xFF
    // = 539, which leaves 0x1B. The last row sums to 0xF0 + 2 + 0x20 + 0x01 = 275, giving 0x13.
    const std::pair<Bytes, Bytes> cases[] = {
        {frames::command(frames::kWake), {0xF1, 0xF1, 0x00, 0x00, 0x00, 0x7E}},
        {frames::command(frames::kMoveUp), {0xF1, 0xF1, 0x01, 0x00, 0x01, 0x7E}},
        {frames::command(frames::kMoveDown), {0xF1, 0xF1, 0x02, 0x00, 0x02, 0x7E}},
        {frames::command(frames::kPreset1), {0xF1, 0xF1, 0x05, 0x00, 0x05, 0x7E}},
        {frames::command(frames::kPreset2), {0xF1, 0xF1, 0x06, 0x00, 0x06, 0x7E}},
        {frames::command(frames::kRequestHeightLimits), {0xF1, 0xF1, 0x07, 0x00, 0x07, 0x7E}},
        {frames::command(frames::kStop), {0xF1, 0xF1, 0x2B, 0x00, 0x2B, 0x7E}},
        {frames::command(frames::kRequestSitStandTime), {0xF1, 0xF1, 0xA2, 0x00, 0xA2, 0x7E}},
        // Half away from zero, then the low 16 bits big-endian.
        {frames::moveToHeight(720), {0xF1, 0xF1, 0x1B, 0x02, 0x02, 0xD0, 0xEF, 0x7E}},
        {frames::moveToHeight(720.5), {0xF1, 0xF1, 0x1B, 0x02, 0x02, 0xD1, 0xF0, 0x7E}},
        {frames::moveToHeight(720.4), {0xF1, 0xF1, 0x1B, 0x02, 0x02, 0xD0, 0xEF, 0x7E}},
        {frames::moveToHeight(1270), {0xF1, 0xF1, 0x1B, 0x02, 0x04, 0xF6, 0x17, 0x7E}},
        {frames::moveToHeight(65535), {0xF1, 0xF1, 0x1B, 0x02, 0xFF, 0xFF, 0x1B, 0x7E}},
        {frames::moveToHeight(65536 + 720), {0xF1, 0xF1, 0x1B, 0x02, 0x02, 0xD0, 0xEF, 0x7E}},
        {frames::moveToHeight(-0.5), {0xF1, 0xF1, 0x1B, 0x02, 0xFF, 0xFF, 0x1B, 0x7E}},
        // Checksum wraps modulo 256.
        {frames::command(0xF0, {0x20, 0x01}), {0xF1, 0xF1, 0xF0, 0x02, 0x20, 0x01, 0x13, 0x7E}},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace helmor
