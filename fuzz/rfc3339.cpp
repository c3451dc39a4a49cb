// RFC 3339 reader: any bytes; a parsed date-time must print back to a text that reads the same.
#include <cstddef>
#include <cstdint>

#include "components/updater/rfc3339.hpp"
#include "fuzz_support.hpp"

using rururav::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = rururav::updater::parse_rfc3339(rururav::fuzz::as_text(data, size));
    if (!parsed) {
        require(!parsed.error().message.empty(), "a rejection says why");
        return 0;
    }
    const auto& t = *parsed;
    // The day is checked against 31 whatever the month is, so this does not test month lengths.
    require(t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31, "date fields in range");
    // Second 60 is allowed because RFC 3339 can express a leap second.
    require(t.hour <= 23 && t.minute <= 59 && t.second <= 60, "time fields in range");
    require(t.nanosecond < 1'000'000'000U, "fraction below one second");
    // Both bounds are exclusive: 1439 minutes, or 23:59, is the largest offset accepted in either
    // direction.
    require(t.offset_minutes > -24 * 60 && t.offset_minutes < 24 * 60, "offset below a day");

    auto again = rururav::updater::parse_rfc3339(t.to_string());
    require(again.has_value(), "the printed date-time parses");
    // Values are compared, not texts, so the printed form may differ from the input as long as it
    // reads back equal.
    require(*again == t, "the printed date-time reads as the same value");
    require(again->unix_seconds() == t.unix_seconds(), "the same instant");
    return 0;
}
