#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace rururav::updater {

// An RFC 3339 date-time as written: local date and time plus the offset from UTC.
struct DateTime {
    int year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;  // 60 only for a leap second
    std::uint32_t nanosecond = 0;
    int offset_minutes = 0;  // east of UTC

    // Seconds since 1970-01-01T00:00:00Z (a leap second counts as the second before it).
    [[nodiscard]] std::int64_t unix_seconds() const;
    // RFC 3339 text: fraction only when non-zero, "Z" for a zero offset.
    [[nodiscard]] std::string to_string() const;
    friend bool operator==(const DateTime&, const DateTime&) = default;
};

// Strict RFC 3339 `date-time`: "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)", "T" and "Z" in
// either case, nothing before or after. Day checked against the month (leap years included); a
// leap second (:60) only where the time is 23:59 in UTC. Fractions beyond nanoseconds are
// truncated.
[[nodiscard]] Result<DateTime> parse_rfc3339(std::string_view text);

}  // namespace rururav::updater
