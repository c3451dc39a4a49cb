#pragma once

#include <string_view>

namespace rururav {

// The tags that name the layer a line on standard error comes from.
namespace stderr_tag {
inline constexpr std::string_view kShell = "[shell]";
inline constexpr std::string_view kUpdater = "[updater]";
// For the lines that carry no tag of their own: fatal start-up errors, and the notes of parts that
// run before or apart from the layers (the web engine's process, the private places), whose texts
// stay as they have always been written.
inline constexpr std::string_view kNone = "";
}  // namespace stderr_tag

// Writes one line on standard error: the tag, a blank and the text, then a line feed (without a
// tag: the text and the line feed). The line goes out in one write, so lines of different threads
// or processes sharing the stream do not interleave. Nothing is reported when it cannot be
// written. Any thread.
void stderr_line(std::string_view tag, std::string_view text) noexcept;

}  // namespace rururav
