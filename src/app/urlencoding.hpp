#pragma once

#include <string>
#include <string_view>

namespace rururav::app {

// Percent-encodes every byte except ASCII letters, digits and "-", ".", "_", "~", as "%" and two
// upper-case hexadecimal digits.
[[nodiscard]] std::string urlencoding(std::string_view text);

}  // namespace rururav::app
