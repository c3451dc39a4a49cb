#pragma once

#include <string>
#include <string_view>

namespace rururav {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// The bytes decoded as UTF-8 with every invalid sequence replaced by U+FFFD, following the
// "maximal subpart" rule: each maximal prefix of a valid sequence becomes one U+FFFD.
[[nodiscard]] std::string to_valid_utf8(std::string_view bytes);

// Removes Unicode white space (White_Space property) from both ends of valid UTF-8 text.
[[nodiscard]] std::string_view trim_unicode(std::string_view text) noexcept;

}  // namespace rururav
