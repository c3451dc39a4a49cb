// The output-log line builder over any bytes: the first byte picks the event kind, the next eight
// the clock (nanoseconds since the epoch, any sign), the rest is the line or message.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "app/output_log.hpp"
#include "base/text.hpp"
#include "fuzz_support.hpp"

using rururav::fuzz::require;
namespace launcher = rururav::launcher;

namespace {

// Takes ASCII digits only; the size test comes first so that both indexes are valid. With limit
// 24, "23" passes and "24" does not.
bool two_digits_below(std::string_view text, int limit) {
    if (text.size() != 2 || text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9') {
        return false;
    }
    return (text[0] - '0') * 10 + (text[1] - '0') < limit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Kind and clock take nine bytes, so size - 9 below cannot wrap; an input of exactly nine
    // bytes gives an empty text.
    if (size < 9) return 0;
    std::int64_t nanoseconds = 0;
    // Copied rather than read through a cast pointer, because data + 1 need not be aligned for a
    // 64-bit integer.
    std::memcpy(&nanoseconds, data + 1, sizeof nanoseconds);
    const std::chrono::system_clock::time_point now{
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(nanoseconds))};
    const std::string bytes(rururav::fuzz::as_text(data + 9, size - 9));

    launcher::OutputEvent event;
    switch (data[0] % 4) {
    case 0: event = launcher::StdoutLine{bytes}; break;
    case 1: event = launcher::StderrLine{bytes}; break;
    case 2: event = launcher::ErrorEvent{bytes}; break;
    default: {
        int numbers[2] = {0, 0};
        // Text shorter than the array leaves the remaining bytes zero, and longer text is cut off
        // at the array's size.
        std::memcpy(numbers, bytes.data(), std::min(bytes.size(), sizeof numbers));
        // The low two bits already chose this case, so the next two decide independently which
        // numbers are present: 0x07 gives the first number and no second.
        event = launcher::Terminated{
            (data[0] & 4U) ? std::optional<int>(numbers[0]) : std::nullopt,
            (data[0] & 8U) ? std::optional<int>(numbers[1]) : std::nullopt};
        break;
    }
    }

    const std::string body = rururav::app::log_body(event);
    require(rururav::is_valid_utf8(body), "the body is UTF-8");
    // Bytes that are not valid UTF-8 cannot come back unchanged, since the body has to be valid.
    if (data[0] % 4 == 0 && rururav::is_valid_utf8(bytes)) {
        require(body == bytes, "a UTF-8 line is logged unchanged");
    }

    const std::string line = rururav::app::log_line(now, event);
    require(rururav::is_valid_utf8(line), "the line is UTF-8");
    // Ten is the eight-character time, the space and the newline. Checking it first keeps the
    // indexes valid and the subtraction in the last check from wrapping.
    require(line.size() >= 10 && line[2] == ':' && line[5] == ':' && line[8] == ' ',
            "the line starts with HH:MM:SS and a space");
    require(two_digits_below(std::string_view(line).substr(0, 2), 24) &&
                two_digits_below(std::string_view(line).substr(3, 2), 60) &&
                two_digits_below(std::string_view(line).substr(6, 2), 60),
            "the time of day is in range");
    require(line.back() == '\n', "the line ends with a newline");
    // Cuts off the nine-character prefix and the newline: "12:34:56 abc\n" has 13 characters, so 3
    // are taken from position 9.
    require(std::string_view(line).substr(9, line.size() - 10) == rururav::trim_unicode(body),
            "the rest is the trimmed body");
    return 0;
}
