#include <gtest/gtest.h>

#include "desk/Errors.h"

using namespace std::chrono_literals;

namespace helmor {
namespace {

TEST(DurationText, LargestUnitsFirst) {
    const std::pair<Duration, const char*> cases[] = {
        {0s, "0s"},          {30s, "30s"},       {60s, "1m0s"},         {90s, "1m30s"},
        {1500ms, "1.5s"},    {500ms, "500ms"},   {1h, "1h0m0s"},        {3661s, "1h1m1s"},
        {250us, "250µs"},    {12ns, "12ns"},     {1ms + 500us, "1.5ms"}, {10s, "10s"},
        {5s + 1ms, "5.001s"}, {-2s, "-2s"},
    };
    for (const auto& [d, want] : cases) EXPECT_EQ(durationText(d), want) << d.count();
}

TEST(Quote, EscapesLikeQ) {
    EXPECT_EQ(quote("abc"), "\"abc\"");
    EXPECT_EQ(quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(quote("tab\there\n"), "\"tab\\there\\n\"");
    EXPECT_EQ(quote(std::string("\x01", 1)), "\"\\x01\"");
    EXPECT_EQ(quote("Höhe"), "\"Höhe\"");
}

TEST(Error, WrapNestsInnermostLast) {
    Error inner("timeout");
    EXPECT_EQ(Error::wrap("wake", Error::wrap("wake", inner)).text(), "wake: wake: timeout");
    EXPECT_FALSE(Error::wrap("wake", Error{}));
}

}  // namespace
}  // namespace helmor
