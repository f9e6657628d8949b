/*
 * Checks which texts Version::parse accepts and refuses, and that parsed versions order and
 * compare by their numbers and pre-release tags rather than by their spelling.
 */
#include <gtest/gtest.h>

#include "updater/Version.h"

using updater::Version;

namespace {

// Throws for text that does not parse, so a typo in a table fails the test loudly instead of
// comparing empty optionals.
Version version(const char* text) {
    const std::optional<Version> parsed = Version::parse(QString::fromUtf8(text));
    if (!parsed) throw std::invalid_argument(text);
    return *parsed;
}

struct Ordered {
    const char* lower;
    const char* higher;
};

// Each pair in order; the test also checks the reverse and that neither equals.
const Ordered kOrdered[] = {
    {"1.4.0", "1.4.1"},
    {"1.4.9", "1.10.0"},
    {"1.9", "1.10"},
    {"1.4.0-beta2", "1.4.0"},
    {"1.4.0-beta2", "1.4.0-beta10"},
    {"1.4.0-beta10", "1.4.0-rc1"},
    {"1.4.0-alpha", "1.4.0-alpha.1"},
    {"1.4.0-alpha.1", "1.4.0-alpha.beta"},
    {"1.4.0-beta", "1.4.0-beta2"},
    {"1.4.0-rc.1", "1.4.0-rc.2"},
    {"1.4.0", "1.4.1-beta1"},
    {"1.4.0-rc1", "1.4.1-alpha"},
    {"99999999999999999999.0", "100000000000000000000.0"},
};

// Each pair is checked in both directions and for inequality; the last pair has components beyond
// 64 bits, so such numbers must still compare correctly.
TEST(VersionOrder, Pairs) {
    for (const Ordered& pair : kOrdered) {
        SCOPED_TRACE(std::string(pair.lower) + " < " + pair.higher);
        EXPECT_LT(version(pair.lower), version(pair.higher));
        EXPECT_GT(version(pair.higher), version(pair.lower));
        EXPECT_NE(version(pair.lower), version(pair.higher));
    }
}

// Missing components count as zero, build metadata after '+' is ignored, and leading zeros do not
// count, even inside the pre-release tag.
TEST(VersionOrder, EqualDespiteSpelling) {
    const std::pair<const char*, const char*> kEqual[] = {
        {"1.4", "1.4.0"},
        {"1.4.0", "1.4.0+build7"},
        {"01.4.0", "1.4.0"},
        {"1.4.0-beta02", "1.4.0-beta2"},
    };
    for (const auto& [a, b] : kEqual) {
        SCOPED_TRACE(std::string(a) + " == " + b);
        EXPECT_EQ(version(a), version(b));
    }
}

TEST(VersionParse, RefusesWhatIsNoVersion) {
    for (const char* text : {"", "v1.4.0", "1.4.", ".1", "1..4", "1.4.0-", "1.4.0-beta..1",
                             "1.4.0-beta_2", " 1.4.0", "1.4.0+", "latest"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Version::parse(QString::fromUtf8(text)));
    }
    // A '-' tag makes a pre-release, while build metadata after '+' does not.
    EXPECT_TRUE(version("1.4.0-beta2").isPreRelease());
    EXPECT_FALSE(version("1.4.0+build7").isPreRelease());
}

}  // namespace
