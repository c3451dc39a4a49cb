// UTF-8 checks, repair and trimming over any bytes, against a plain reference decoder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/text.hpp"
#include "fuzz_support.hpp"

using rururav::fuzz::require;

namespace {

// Length of the well-formed sequence at i (Unicode table 3-7), or 0.
std::size_t sequence_length(std::string_view s, std::size_t i) {
    // The cast keeps bytes from 0x80 up positive. Where plain char is signed they would turn
    // negative and miss the ranges below.
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = at(i);
    // The size test comes first, so a sequence cut off by the end of the text counts as ill-formed
    // and nothing past the end is read.
    const auto in = [&](std::size_t k, unsigned lo, unsigned hi) {
        return k < s.size() && at(k) >= lo && at(k) <= hi;
    };
    if (b0 <= 0x7F) return 1;
    // C0 and C1 fall through to the final 0, since they could only begin overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) return in(i + 1, 0x80, 0xBF) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        // E0 80 80 would be overlong, so E0 needs A0 or more next; ED A0 80 would be the surrogate
        // U+D800, so ED stops at 9F.
        const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
        return in(i + 1, lo, hi) && in(i + 2, 0x80, 0xBF) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        // Below F0 90 the form is overlong; F4 90 80 80 would be U+110000, past the last code
        // point.
        const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
        return in(i + 1, lo, hi) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

// Keeps i below the size at each call, as sequence_length reads its first byte unchecked. Empty
// text is valid.
bool reference_valid(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = sequence_length(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = rururav::fuzz::as_text(data, size);
    const bool valid = rururav::is_valid_utf8(input);
    require(valid == reference_valid(input), "validity agrees with the reference decoder");

    const std::string repaired = rururav::to_valid_utf8(input);
    require(rururav::is_valid_utf8(repaired), "the repaired text is UTF-8");
    if (valid) require(repaired == input, "valid text is left as it is");
    // Each bad byte run becomes at most one U+FFFD per byte (3 bytes each).
    require(repaired.size() <= 3 * input.size(), "repair grows by at most three times");

    if (valid) {
        const std::string_view trimmed = rururav::trim_unicode(input);
        require(trimmed.data() >= input.data() &&
                    trimmed.data() + trimmed.size() <= input.data() + input.size(),
                "the trimmed text lies inside the input");
        require(rururav::is_valid_utf8(trimmed), "trimming cuts at code-point boundaries");
        require(rururav::trim_unicode(trimmed) == trimmed, "trimming twice changes nothing");
    }
    // Ill-formed input is trimmed too, but only the size is checked for it.
    const std::string_view any_trimmed = rururav::trim_unicode(input);
    require(any_trimmed.size() <= input.size(), "trimming never grows");
    return 0;
}
