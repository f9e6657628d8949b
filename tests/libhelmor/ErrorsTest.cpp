#include <gtest/gtest.h>

#include "internal/Errors.h"

using namespace std::chrono_literals;

namespace helmor {
namespace {

TEST(DurationText, LargestUnitsFirst) {
    const std::pair<Duration, const char*> cases[] = {
        {0s, "0s"},           {30s, "30s"},     {60s, "1m0s"},          {90s, "1m30s"},
        {1500ms, "1.5s"},     {500ms, "500ms"}, {1h, "1h0m0s"},         {3661s, "1h1m1s"},
        {250us, "250µs"},     {12ns, "12ns"},   {1ms + 500us, "1.5ms"}, {10s, "10s"},
        {5s + 1ms, "5.001s"}, {-2s, "-2s"},
    };
    for (const auto& [d, want] : cases) EXPECT_EQ(durationText(d), want) << d.count();
}

// As Go's %q writes texts: printable characters of any script stay, everything
// else is escaped, and a byte outside well-formed UTF-8 becomes \xNN.
TEST(Quote, EscapesLikeGosQ) {
    const std::pair<std::string, std::string> cases[] = {
        {"abc", R"("abc")"},
        {"", R"("")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"tab\there\n", R"("tab\there\n")"},
        {"\a\b\f\r\v", R"("\a\b\f\r\v")"},
        {std::string("\x01\0", 2), R"("\x01\x00")"},
        {"\x7f", R"("\x7f")"},
        {"Höhe 72 cm — ok ✓ 😀", R"("Höhe 72 cm — ok ✓ 😀")"},
        {"\xff", R"("\xff")"},
        {"a\xc3", R"("a\xc3")"},                        // cut short
        {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong "/"
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // a surrogate
        {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
        {"\xe2\x82", R"("\xe2\x82")"},                  // cut short at the end
        {"zero\u200bwidth", R"("zero\u200bwidth")"},    // a format character
        {"no\u00a0break", R"("no\u00a0break")"},        // a space other than ASCII's
        {"\u0085", R"("\u0085")"},                      // a C1 control
        {"\U000E0001", R"("\U000e0001")"},              // a tag character
        {"\U0010FFFF", R"("\U0010ffff")"},              // a noncharacter
        {"\uFFFD", "\"\uFFFD\""},                       // a real replacement character stays
        {"C0:FF:EE:00:00:\n1", R"("C0:FF:EE:00:00:\n1")"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(quote(text), want) << want;
}

TEST(ValidUtf8, ReplacesEveryRunOfBadBytesOnce) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"Höhe ✓ 😀", "Höhe ✓ 😀"},
        {"a\xff"
         "b",
         "a\uFFFD"
         "b"},
        {"a\xff\xfe\xc3"
         "b",
         "a\uFFFD"
         "b"},
        {"\xed\xa0\x80", "\uFFFD"},
        {"ok\xe2\x82", "ok\uFFFD"},
        {"\xff"
         "x\xff",
         "\uFFFD"
         "x\uFFFD"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(validUtf8(text), want) << want;
}

TEST(Error, WrapNestsInnermostLast) {
    Error inner("timeout");
    EXPECT_EQ(Error::wrap("wake", Error::wrap("wake", inner)).text(), "wake: wake: timeout");
    EXPECT_FALSE(Error::wrap("wake", Error{}));
}

}  // namespace
}  // namespace helmor
