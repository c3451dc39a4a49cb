#pragma once

#include <string>
#include <string_view>

namespace rururav {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// The bytes decoded as UTF-8 with every invalid sequence replaced by U+FFFD, following the
// "maximal subpart" rule: each maximal prefix of a valid sequence becomes one U+FFFD.
[[nodiscard]] std::string to_valid_utf8(std::string_view bytes);

// The text with the ASCII letters A-Z lower-cased; every other byte stays as it is (whatever the
// locale).
[[nodiscard]] std::string ascii_lower(std::string_view text);

// Removes Unicode white space (White_Space property) from both ends of valid UTF-8 text.
[[nodiscard]] std::string_view trim_unicode(std::string_view text) noexcept;

// Glob match of text against pattern: "*" stands for any run of characters and, when
// question_is_wildcard, "?" for exactly one; everything else matches itself. Iterative, with one
// backtrack point (the last "*").
[[nodiscard]] bool wildcard_match(std::string_view pattern, std::string_view text,
                                  bool question_is_wildcard) noexcept;

}  // namespace rururav
