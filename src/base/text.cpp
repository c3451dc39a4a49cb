/*
 * Checks, repairs and trims UTF-8 text, matches wildcards and lowers ASCII letters. Checking,
 * repair and trimming all step through the text with decode_one, whose positive result is the
 * length of a code point and whose negative result is the number of bytes to skip. Matching and
 * lowering work on single bytes and decode nothing.
 */
#include "base/text.hpp"

#include <cstdint>

namespace rururav {

namespace {

// Length of the valid UTF-8 sequence at the start of s, or, when it is invalid, the negative length
// of its maximal valid prefix (at least 1 byte is consumed for an invalid sequence).
int decode_one(std::string_view s, std::size_t i, char32_t* out) noexcept {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t b0 = byte(i);
    if (b0 < 0x80) {
        *out = b0;
        return 1;
    }
    int need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    char32_t cp = 0;
    // C0 and C1 could only start overlong forms, so they fall through to the -1 case, as stray
    // continuation bytes do.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0Fu;
        // These tighter bounds apply to the second byte only: they exclude overlong forms (E0,
        // F0), surrogates (ED) and values above U+10FFFF (F4). The loop resets them after that
        // byte.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07u;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    int taken = 1;
    for (int k = 0; k < need; ++k) {
        const std::size_t at = i + static_cast<std::size_t>(taken);
        if (at >= s.size()) return -taken;
        const std::uint8_t b = byte(at);
        // The offending byte is not counted, so the caller decodes it afresh: E2 82 41 returns -2,
        // and 41 is then read as "A".
        if (b < lo || b > hi) return -taken;
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (b & 0x3Fu);
        ++taken;
    }
    *out = cp;
    return taken;
}

bool is_unicode_space(char32_t c) noexcept {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
    char32_t cp = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {  // ASCII, the common case
            ++i;
            continue;
        }
        const int n = decode_one(bytes, i, &cp);
        if (n < 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

std::string to_valid_utf8(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    char32_t cp = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const int n = decode_one(bytes, i, &cp);
        if (n > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            // One U+FFFD replaces each invalid prefix, so the result can outgrow the reserved
            // size: a lone FF becomes three bytes.
            out += "\xEF\xBF\xBD";
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

// The result points into the caller's bytes and is valid only as long as they are.
std::string_view trim_unicode(std::string_view text) noexcept {
    // Leading: decode forward.
    std::size_t start = 0;
    char32_t cp = 0;
    while (start < text.size()) {
        const int n = decode_one(text, start, &cp);
        if (n <= 0 || !is_unicode_space(cp)) break;
        start += static_cast<std::size_t>(n);
    }
    // Trailing: step back over continuation bytes to the start of each code point.
    std::size_t end = text.size();
    while (end > start) {
        std::size_t lead = end - 1;
        while (lead > start && (static_cast<std::uint8_t>(text[lead]) & 0xC0u) == 0x80u) --lead;
        const int n = decode_one(text, lead, &cp);
        // The code point must end exactly at `end`: for 20 80 the step back reaches the blank, but
        // its length 1 leaves 80 over, so trimming stops.
        if (n <= 0 || lead + static_cast<std::size_t>(n) != end || !is_unicode_space(cp)) break;
        end = lead;
    }
    return text.substr(start, end - start);
}

// A '?' stands for one byte, so a two-byte character needs two of them.
bool wildcard_match(std::string_view pattern, std::string_view text,
                    bool question_is_wildcard) noexcept {
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() &&
                   ((question_is_wildcard && pattern[p] == '?') || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // On a mismatch the latest '*' takes one byte more and matching resumes after it:
            // "a*bc" on "abbc" fails at the second "b", then restarts there and succeeds.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    // Bytes above 0x7F stay as they are, so UTF-8 sequences survive, and the locale plays no part.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace rururav
