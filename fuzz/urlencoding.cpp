// urlencoding over any bytes: only unreserved characters and %XX come out, and they decode back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/urlencoding.hpp"
#include "fuzz_support.hpp"

using rururav::fuzz::require;

namespace {

bool unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Returns -1 for anything but 0-9 and A-F, which the caller must rule out before combining digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // lower-case digits are not what the encoder writes
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = rururav::fuzz::as_text(data, size);
    const std::string encoded = rururav::app::urlencoding(input);

    std::string decoded;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '%') {
            require(unreserved(encoded[i]), "only unreserved characters stay");
            decoded += encoded[i];
            continue;
        }
        // Must hold before the two reads below: "%41" at i = 0 passes with 2 < 3, while "%4" fails
        // with 2 < 2.
        require(i + 2 < encoded.size(), "a percent sign is followed by two digits");
        const int high = hex_value(encoded[i + 1]);
        const int low = hex_value(encoded[i + 2]);
        require(high >= 0 && low >= 0, "upper-case hexadecimal digits");
        // For "%2F" this is 2 * 16 + 15 = 47, the slash.
        const char byte = static_cast<char>(high * 16 + low);
        // Catches needless encoding, such as "%41" for "A", which the round trip alone would
        // accept.
        require(!unreserved(byte), "unreserved characters are never encoded");
        decoded += byte;
        // Skips the two digits; the loop's own step then passes the percent sign.
        i += 2;
    }
    require(decoded == input, "the encoding decodes back to the input");
    return 0;
}
