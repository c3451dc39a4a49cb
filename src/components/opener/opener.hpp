#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "glib/object_ptr.hpp"

#include <gio/gio.h>

namespace rururav::opener {

// The launch context of a program this process opens (a browser, a file manager): the desktop's
// environment, without what the image or the web engine inside this process changed.
[[nodiscard]] glib::ObjectPtr<GAppLaunchContext> launch_context();

// Hands the URL to the desktop's default handler for its scheme (browser, mail program, ...) and
// returns without waiting for that program.
[[nodiscard]] Status open_url(const std::string& url);

// Whether text matches a scope pattern in which "*" stands for any run of characters.
[[nodiscard]] bool matches_pattern(std::string_view pattern, std::string_view text) noexcept;

// A URL is allowed when it matches an allow pattern and no deny pattern.
[[nodiscard]] bool url_allowed(std::string_view url, const std::vector<std::string>& allow,
                               const std::vector<std::string>& deny) noexcept;

}  // namespace rururav::opener
