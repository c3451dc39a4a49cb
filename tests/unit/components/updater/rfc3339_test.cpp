/*
 * Checks the RFC 3339 parser through two tables: accepted texts with their Unix time, nanoseconds
 * and printed form, and refused texts with a part of the expected error. A parsed value keeps its
 * own offset for printing and applies it only when converted to Unix seconds.
 */
#include "components/updater/rfc3339.hpp"

#include <gtest/gtest.h>

namespace rururav::updater {
namespace {

TEST(Rfc3339, ParsesDateTimesWithOffsets) {
    struct Case {
        const char* text;
        std::int64_t unix_seconds;
        std::uint32_t nanosecond;
        const char* normalised;
    };
    // 14:30:45+02:00 and 07:00:45-05:30 are both 12:30:45 UTC, so they share one Unix time but
    // print differently. Fraction digits past the ninth are cut off, and ".5" means 500000000
    // nanoseconds. A leap second counts as the second before it: 23:59:60 gives 1483228799, the
    // same as 23:59:59, while the text keeps the 60. 1900 was no leap year, so 1 March is day 59
    // after 1 January.
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", 0, 0, "1970-01-01T00:00:00Z"},
        {"2024-02-29T12:30:45Z", 1709209845, 0, "2024-02-29T12:30:45Z"},
        {"2024-02-29t12:30:45z", 1709209845, 0, "2024-02-29T12:30:45Z"},
        {"2024-02-29T14:30:45+02:00", 1709209845, 0, "2024-02-29T14:30:45+02:00"},
        {"2024-02-29T07:00:45-05:30", 1709209845, 0, "2024-02-29T07:00:45-05:30"},
        {"2020-06-01T10:00:00.5Z", 1591005600, 500000000, "2020-06-01T10:00:00.5Z"},
        {"2020-06-01T10:00:00.123456789123Z", 1591005600, 123456789,
         "2020-06-01T10:00:00.123456789Z"},
        {"2016-12-31T23:59:60Z", 1483228799, 0, "2016-12-31T23:59:60Z"},
        {"2017-01-01T00:59:60+01:00", 1483228799, 0, "2017-01-01T00:59:60+01:00"},
        {"1900-03-01T00:00:00Z", -2203891200, 0, "1900-03-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_rfc3339(c.text);
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
        EXPECT_EQ(parsed->unix_seconds(), c.unix_seconds) << c.text;
        EXPECT_EQ(parsed->nanosecond, c.nanosecond) << c.text;
        EXPECT_EQ(parsed->to_string(), c.normalised) << c.text;
    }
}

TEST(Rfc3339, RefusesAnythingElse) {
    struct Case {
        const char* text;
        const char* error_part;
    };
    // Positions count from 1: in "24-02-29..." the third character is '-' where the four-digit
    // year needs a digit. Second 60 passes the plain range check, which refuses 61, but is then
    // refused at noon UTC because no leap second can fall there.
    const Case cases[] = {
        {"", "premature end"},
        {"2024-02-29", "premature end"},
        {"2024-02-29T12:30:45", "premature end"},
        {"2024-02-29T12:30:45.Z", "digit of the fraction"},
        {"2024-02-29 12:30:45Z", "'T' between date and time"},
        {"2024-2-29T12:30:45Z", "expected a digit"},
        {"24-02-29T12:30:45Z", "position 3, expected a digit"},
        {"2024/02/29T12:30:45Z", "expected '-'"},
        {"2024-02-29T12:30Z", "expected ':'"},
        {"2024-02-29T12:30:45+0200", "expected ':'"},
        {"2024-02-29T12:30:45+02", "premature end"},
        {"2024-02-29T12:30:45UTC", "expected 'Z' or a UTC offset"},
        {"2024-02-29T12:30:45Zjunk", "trailing input"},
        {" 2024-02-29T12:30:45Z", "expected a digit"},
        {"2023-02-29T12:30:45Z", "day is out of range"},
        {"1900-02-29T12:30:45Z", "day is out of range"},
        {"2024-04-31T12:30:45Z", "day is out of range"},
        {"2024-00-10T12:30:45Z", "month is out of range"},
        {"2024-13-10T12:30:45Z", "month is out of range"},
        {"2024-01-00T12:30:45Z", "day is out of range"},
        {"2024-01-10T24:00:00Z", "hour is out of range"},
        {"2024-01-10T23:60:00Z", "minute is out of range"},
        {"2024-01-10T23:59:61Z", "second is out of range"},
        {"2024-01-10T12:00:60Z", "leap second"},
        {"2024-01-10T12:00:00+24:00", "offset is out of range"},
        {"2024-01-10T12:00:00+05:60", "offset is out of range"},
        {"2024-01-10T12:00:00\xc3\xa9", "expected 'Z' or a UTC offset"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_rfc3339(c.text);
        ASSERT_FALSE(parsed) << c.text;
        // Matching a part ties each input to the check that should refuse it, not merely to some
        // failure.
        EXPECT_NE(parsed.error().message.find(c.error_part), std::string::npos)
            << c.text << " gave: " << parsed.error().message;
    }
}

}  // namespace
}  // namespace rururav::updater
