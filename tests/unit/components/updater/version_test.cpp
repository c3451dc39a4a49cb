/*
 * Checks how version text is parsed, printed and ordered, mostly through tables of cases. Accepted
 * text must print back exactly as it was read, and refused text must give an error that contains a
 * given fragment. The ordering tests turn both texts of a pair into Version values through one
 * helper and then compare them, so they depend on parsing. One of them lists single pairs with the
 * expected answer, and the other compares each entry of a sorted list with each entry of the same
 * list.
 */
#include "components/updater/version.hpp"

#include <gtest/gtest.h>

namespace rururav::updater {
namespace {

// Parses text the caller expects to be valid. A failure is recorded but does not stop the test:
// the default Version stands in, so a wrong comparison after a parse failure may be no more than
// its consequence.
Version v(std::string_view text) {
    auto parsed = parse_version(text);
    EXPECT_TRUE(parsed) << text << ": " << parsed.error().message;
    return parsed.value_or(Version{});
}

TEST(VersionParse, AcceptsSemVerAndRoundTrips) {
    // The large major is 2^64 - 1, the highest 64-bit value; one more is refused in the next test.
    // The long pre-release number does not fit 64 bits, yet must be accepted. Leading zeros are
    // allowed in build metadata ("+007") but not in a numeric pre-release identifier ("-01").
    for (const char* text : {"0.0.0", "1.3.2", "1.4.0-beta.1", "1.0.0-alpha-1.0.x-y", "1.3.2+7",
                             "1.3.2+007.build-5", "1.0.0-0.3.7+sha.5114f85",
                             "18446744073709551615.0.0", "1.0.0-99999999999999999999999"}) {
        auto parsed = parse_version(text);
        ASSERT_TRUE(parsed) << text << ": " << parsed.error().message;
        EXPECT_EQ(parsed->to_string(), text);
    }
    const Version parsed = v("2.10.3-rc.1+b.2");
    EXPECT_EQ(parsed.major, 2u);
    EXPECT_EQ(parsed.minor, 10u);
    EXPECT_EQ(parsed.patch, 3u);
    // Identifiers are split at the dots and kept as text, even the numeric ones.
    EXPECT_EQ(parsed.pre_release, (std::vector<std::string>{"rc", "1"}));
    EXPECT_EQ(parsed.build, (std::vector<std::string>{"b", "2"}));
}

TEST(VersionParse, RefusesWithReason) {
    struct Case {
        // Input that must be refused, with a fragment of the message rather than all of it, so the
        // wording around the fragment can change. The byte 0xFF must appear in the message as the
        // four printable characters \xFF.
        const char* text;
        const char* error_part;
    };
    const Case cases[] = {
        {"", "empty string"},
        {"1", "end of input after the major"},
        {"1.2", "end of input after the minor"},
        {"1.2.", "end of input while parsing patch"},
        {"v1.2.3", "while parsing major"},
        {" 1.2.3", "while parsing major"},
        {"1.2.3 ", "after the version"},
        {"01.2.3", "leading zero in major"},
        {"1.02.3", "leading zero in minor"},
        {"1.2.03", "leading zero in patch"},
        {"1.2.3-01", "leading zero in pre-release"},
        {"1.2.3-", "empty identifier in pre-release"},
        {"1.2.3-a..b", "empty identifier in pre-release"},
        {"1.2.3+", "empty identifier in build metadata"},
        {"1.2.3+a.", "empty identifier in build metadata"},
        {"1.2.3-a_b", "'_' in pre-release"},
        {"1.2.3+a+b", "'+' in build metadata"},
        {"1.2.3+\xff", "\\xFF in build metadata"},
        {"1.2.3.4", "'.' after the version"},
        {"18446744073709551616.0.0", "major version number is too large"},
        {"1.99999999999999999999999999999.0", "minor version number is too large"},
        {"1.2.-3", "'-' while parsing patch"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_version(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_NE(parsed.error().message.find(c.error_part), std::string::npos)
            << c.text << " gave: " << parsed.error().message;
    }
}

TEST(VersionOrder, NewerFollowsPrecedenceAndBuildTieBreak) {
    struct Case {
        const char* candidate;
        const char* current;
        // Strictly newer: equal versions give false, so swapping a pair of different versions
        // flips the answer.
        bool newer;
    };
    const Case cases[] = {
        {"1.4.0", "1.3.2", true},
        {"1.3.2", "1.3.2", false},
        {"1.3.1", "1.3.2", false},
        {"2.0.0", "1.99.99", true},
        {"1.10.0", "1.9.0", true},
        {"1.4.0-beta.1", "1.3.2", true},
        {"1.3.2-rc.1", "1.3.2", false},
        {"1.3.2", "1.3.2-rc.1", true},
        {"1.3.2+1", "1.3.2", true},
        {"1.3.2", "1.3.2+1", false},
        // Pre-release precedence (the SemVer 2.0.0 example chain).
        {"1.0.0-alpha.1", "1.0.0-alpha", true},
        {"1.0.0-alpha.beta", "1.0.0-alpha.1", true},
        {"1.0.0-beta", "1.0.0-alpha.beta", true},
        {"1.0.0-beta.2", "1.0.0-beta", true},
        {"1.0.0-beta.11", "1.0.0-beta.2", true},
        {"1.0.0-rc.1", "1.0.0-beta.11", true},
        {"1.0.0-rc.10", "1.0.0-rc.9", true},
        {"1.0.0-99999999999999999999999", "1.0.0-9999999999999999999999", true},
        // Pre-release outranks build metadata: the build only breaks ties.
        {"1.3.2-rc.1+999", "1.3.2-rc.2", false},
        {"1.3.2+999", "1.3.2-rc.1", true},
        // Build metadata: numeric by value, leading zeros ignored, then the shorter text first.
        {"1.3.2+10", "1.3.2+9", true},
        {"1.3.2+010", "1.3.2+10", true},
        {"1.3.2+10", "1.3.2+010", false},
        {"1.3.2+0010", "1.3.2+010", true},
        {"1.3.2+100000000000000000000000", "1.3.2+99999999999999999999999", true},
        // All-digit before alphanumeric; alphanumerics by bytes.
        {"1.3.2+a", "1.3.2+1", true},
        {"1.3.2+1", "1.3.2+a", false},
        {"1.3.2+b", "1.3.2+a", true},
        {"1.3.2+B", "1.3.2+a", false},
        {"1.3.2+1a", "1.3.2+2", true},
        // A prefix list ranks below the longer one.
        {"1.3.2+1.0", "1.3.2+1", true},
        {"1.3.2+1", "1.3.2+1.0", false},
        {"1.3.2+exp.sha", "1.3.2+exp", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_newer(v(c.candidate), v(c.current)), c.newer)
            << c.candidate << " vs " << c.current;
    }
}

TEST(VersionOrder, IsATotalOrderOverASample) {
    // Must stay in ascending order without equal entries, because the position is the expected
    // rank. A new entry has to go in at its exact place: "+01" stands after "+1" (same value,
    // longer text) and before "+2".
    const std::vector<std::string> sorted = {
        "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
        "1.0.0-beta.11", "1.0.0-rc.1",   "1.0.0",            "1.0.0+1",    "1.0.0+01",
        "1.0.0+2",      "1.0.0+2.0",     "1.0.0+a",          "1.0.1",
    };
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        for (std::size_t j = 0; j < sorted.size(); ++j) {
            const auto order = compare_versions(v(sorted[i]), v(sorted[j]));
            // Comparing the indices gives the expected ordering: 7 against 6 is greater, as
            // "1.0.0" is against "1.0.0-rc.1", and equal indices demand equality. Running over
            // both orders of a pair also catches a comparison that is not symmetric.
            EXPECT_EQ(order, i <=> j) << sorted[i] << " vs " << sorted[j];
        }
    }
}

}  // namespace
}  // namespace rururav::updater
