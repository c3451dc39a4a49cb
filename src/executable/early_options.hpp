#pragma once

#include <cstdio>
#include <optional>
#include <span>
#include <string_view>

namespace rururav {

// The two options the program answers by itself, before it looks for a running instance or a
// display: "--version" prints one line, "--help" a short usage, both to `out`, and the program
// then ends with the returned status 0. The first of them among the arguments (up to a "--")
// decides. Every other argument keeps its meaning (it is handed to a running instance), so then
// nothing is printed and nothing is returned.
[[nodiscard]] std::optional<int> answer_early_options(std::span<const char* const> arguments,
                                                      std::string_view version, std::FILE* out);

}  // namespace rururav
