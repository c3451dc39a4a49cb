#include "components/opener/opener.hpp"

#include "base/text.hpp"

#include <gio/gio.h>

namespace rururav::opener {

Status open_url(const std::string& url) {
    GError* error = nullptr;
    // Launches the handler and returns; the handler's own lifetime is not tied to ours.
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        std::string text = error ? error->message : "no handler for this address";
        if (error) g_error_free(error);
        return fail(std::move(text));
    }
    return {};
}

bool matches_pattern(std::string_view pattern, std::string_view text) noexcept {
    return wildcard_match(pattern, text, false);
}

bool url_allowed(std::string_view url, const std::vector<std::string>& allow,
                 const std::vector<std::string>& deny) noexcept {
    for (const auto& pattern : deny)
        if (matches_pattern(pattern, url)) return false;
    for (const auto& pattern : allow)
        if (matches_pattern(pattern, url)) return true;
    return false;
}

}  // namespace rururav::opener
