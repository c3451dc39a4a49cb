/*
 * Parses RFC 3339 date-times, converts them to Unix seconds and formats them back to text. Parsing
 * is a single forward pass that stores the fields as written, with the UTC offset kept beside
 * them; the offset is applied only in the conversion to seconds and in the leap-second check. The
 * calendar helpers do no range checks of their own and rely on the parser having validated month
 * and day.
 */
#include "components/updater/rfc3339.hpp"

#include <cstdio>

namespace rururav::updater {

namespace {

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// month must be 1 to 12, as it indexes the table; parse() checks the month before calling this.
int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && is_leap_year(year)) return 29;
    return kDays[month - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
std::int64_t days_from_civil(int y, int m, int d) {
    // Years are counted from March, so January and February belong to the previous year and the
    // leap day falls at the year's end. An era is 400 years, or 146097 days, and 719468 shifts the
    // result to the Unix epoch. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe
    // 135080; 584388 + 135080 - 719468 gives 0.
    y -= m <= 2 ? 1 : 0;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

// Holds a view of the text and a cursor, so the text must outlive the parser. The cursor only
// moves forward, which makes an instance good for one parse() call.
class Parser {
public:
    explicit Parser(std::string_view text) : m_text(text) {}

    Result<DateTime> parse() {
        DateTime t;
        if (auto s = digits(4, t.year); !s) return std::unexpected(s.error());
        if (auto s = literal('-'); !s) return std::unexpected(s.error());
        if (auto s = digits(2, t.month); !s) return std::unexpected(s.error());
        if (auto s = literal('-'); !s) return std::unexpected(s.error());
        if (auto s = digits(2, t.day); !s) return std::unexpected(s.error());
        if (at_end()) return premature_end();
        if (peek() != 'T' && peek() != 't') return invalid("'T' between date and time");
        ++m_pos;
        if (auto s = digits(2, t.hour); !s) return std::unexpected(s.error());
        if (auto s = literal(':'); !s) return std::unexpected(s.error());
        if (auto s = digits(2, t.minute); !s) return std::unexpected(s.error());
        if (auto s = literal(':'); !s) return std::unexpected(s.error());
        if (auto s = digits(2, t.second); !s) return std::unexpected(s.error());
        if (!at_end() && peek() == '.') {
            ++m_pos;
            std::size_t count = 0;
            std::uint32_t nanos = 0;
            while (!at_end() && is_digit(peek())) {
                // Digits past the ninth are consumed but dropped, so the value is truncated, not
                // rounded, and cannot overflow 32 bits.
                if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(peek() - '0');
                ++count;
                ++m_pos;
            }
            if (count == 0) {
                return at_end() ? premature_end() : invalid("a digit of the fraction of a second");
            }
            // Scales short fractions up to nanoseconds: ".25" leaves nanos at 25 with count 2, and
            // seven more factors of ten give 250000000.
            for (std::size_t i = count; i < 9; ++i) nanos *= 10;
            t.nanosecond = nanos;
        }
        if (at_end()) return premature_end();
        if (peek() == 'Z' || peek() == 'z') {
            ++m_pos;
        } else if (peek() == '+' || peek() == '-') {
            const int sign = peek() == '-' ? -1 : 1;
            ++m_pos;
            int oh = 0;
            int om = 0;
            if (auto s = digits(2, oh); !s) return std::unexpected(s.error());
            if (auto s = literal(':'); !s) return std::unexpected(s.error());
            if (auto s = digits(2, om); !s) return std::unexpected(s.error());
            if (oh > 23 || om > 59) return fail("the UTC offset is out of range");
            t.offset_minutes = sign * (oh * 60 + om);
        } else {
            return invalid("'Z' or a UTC offset");
        }
        if (!at_end()) return fail("trailing input after the date-time");

        // Ranges of the date and time are checked once the whole text has matched, so a syntax
        // error is reported before an out-of-range field.
        if (t.month < 1 || t.month > 12) return fail("the month is out of range");
        if (t.day < 1 || t.day > days_in_month(t.year, t.month)) {
            return fail("the day is out of range for the month");
        }
        if (t.hour > 23) return fail("the hour is out of range");
        if (t.minute > 59) return fail("the minute is out of range");
        if (t.second > 60) return fail("the second is out of range");
        if (t.second == 60) {
            // Subtracting the offset can leave the day in either direction, so the result is
            // wrapped into 0 to 1439. For 00:59:60+01:00 it is 59 - 60 = -1, which wraps to 1439,
            // or 23:59 UTC, and is accepted.
            const int utc_minutes =
                ((t.hour * 60 + t.minute - t.offset_minutes) % 1440 + 1440) % 1440;
            if (utc_minutes != 23 * 60 + 59) {
                return fail("a leap second is only valid at 23:59:60 UTC");
            }
        }
        return t;
    }

private:
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }
    [[nodiscard]] bool at_end() const { return m_pos >= m_text.size(); }
    // Callers must check at_end() first, since indexing past the view is undefined.
    [[nodiscard]] char peek() const { return m_text[m_pos]; }

    static std::unexpected<Error> premature_end() { return fail("premature end of input"); }
    [[nodiscard]] std::unexpected<Error> invalid(std::string_view expected) const {
        return fail("invalid character at position " + std::to_string(m_pos + 1) + ", expected " +
                    std::string(expected));
    }

    // Reads exactly count digits; out is written only on success, and on failure the cursor stays
    // at the offending character, whose 1-based position goes into the message.
    Status digits(std::size_t count, int& out) {
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (at_end()) return premature_end();
            if (!is_digit(peek())) return invalid("a digit");
            value = value * 10 + (peek() - '0');
            ++m_pos;
        }
        out = value;
        return {};
    }

    Status literal(char c) {
        if (at_end()) return premature_end();
        if (peek() != c) return invalid(std::string("'") + c + "'");
        ++m_pos;
        return {};
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
};

}  // namespace

std::int64_t DateTime::unix_seconds() const {
    // Unix time has no number for a leap second, so 23:59:60 yields the same value as 23:59:59.
    const int whole_second = second == 60 ? 59 : second;
    return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + whole_second -
           static_cast<std::int64_t>(offset_minutes) * 60;
}

std::string DateTime::to_string() const {
    char buffer[64];
    int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day,
                          hour, minute, second);
    std::string text(buffer, static_cast<std::size_t>(n));
    if (nanosecond != 0) {
        // Nine padded digits keep leading zeros, and trailing ones are then stripped: 500000000
        // becomes ".5". The stripping stops at a nonzero digit because nanosecond is not zero
        // here.
        n = std::snprintf(buffer, sizeof buffer, ".%09u", nanosecond);
        std::string fraction(buffer, static_cast<std::size_t>(n));
        while (fraction.back() == '0') fraction.pop_back();
        text += fraction;
    }
    if (offset_minutes == 0) {
        text += 'Z';
    } else {
        // The sign is printed separately because the hour part alone would lose it: -30 minutes
        // has hour 0 and must come out as "-00:30".
        const int magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
        n = std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", offset_minutes < 0 ? '-' : '+',
                          magnitude / 60, magnitude % 60);
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

Result<DateTime> parse_rfc3339(std::string_view text) { return Parser(text).parse(); }

}  // namespace rururav::updater
