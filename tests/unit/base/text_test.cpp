/*
 * Runs the text helpers over tables of inputs and results: repairing UTF-8, trimming white space
 * and lower casing. Bytes beyond ASCII are written as escapes, so the cases do not depend on the
 * encoding of the source.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace rururav {
namespace {

struct Utf8Case {
    const char* name;
    std::string input;
    std::string repaired;
};

TEST(TextTest, RepairsInvalidUtf8WithReplacementCharacters) {
    const std::string fffd = "\xEF\xBF\xBD";
    // One replacement stands for the longest part that could begin a character, otherwise for a
    // single byte. "\xE2\x82" is a valid beginning and gives one; in "\xED\xA0\x80" the byte A0
    // may not follow ED, so all three bytes are replaced one by one.
    const Utf8Case cases[] = {
        {"ascii", "ready", "ready"},
        {"valid multibyte", "caf\xC3\xA9 \xF0\x9F\x96\xA8", "caf\xC3\xA9 \xF0\x9F\x96\xA8"},
        {"lone continuation", "a\x80z", "a" + fffd + "z"},
        {"truncated at end", "a\xE2\x82", "a" + fffd},
        {"maximal subpart then ascii", "\xE2\x82" "A", fffd + "A"},
        {"overlong", "\xC0\xAF", fffd + fffd},
        {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        {"above max", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"latin1 byte", "\xFF", fffd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_valid_utf8(c.input), c.repaired);
        // Text counts as valid exactly when the repair leaves it unchanged, which ties the two
        // functions together; the next check requires the repaired text to be valid itself.
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.repaired);
        EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.input)));
    }
}

TEST(TextTest, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
    // Blanks inside the text stay as they are: "[stderr]  x" keeps both of its own.
    const std::pair<std::string, std::string> cases[] = {
        {"  ready \r\n", "ready"},
        {"\t[stderr]  x  \n", "[stderr]  x"},
        {"\xC2\xA0nbsp\xE3\x80\x80", "nbsp"},  // U+00A0 and U+3000
        {"\xE2\x80\x8Bzero-width\xE2\x80\x8B",
         "\xE2\x80\x8Bzero-width\xE2\x80\x8B"},  // not White_Space
        {"   ", ""},
        {"", ""},
        {"a b", "a b"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(trim_unicode(in), out) << in;
}

TEST(TextTest, LowerCasesOnlyAsciiLetters) {
    const std::pair<std::string, std::string> cases[] = {
        {"HTTP://LocalHost", "http://localhost"},
        {"Ctrl+Shift+F5", "ctrl+shift+f5"},
        {"@[`{", "@[`{"},  // the neighbours of A-Z and a-z stay
        {"\xC3\x84\xC4\xB0", "\xC3\x84\xC4\xB0"},  // UTF-8 of U+00C4 and U+0130 stays
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(ascii_lower(in), out) << in;
}

}  // namespace
}  // namespace rururav
