#include "components/opener/opener.hpp"

#include "base/engine_environment.hpp"
#include "base/text.hpp"
#include "base/working_directory.hpp"
#include "glib/error.hpp"
#include "glib/object_ptr.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <unistd.h>

namespace rururav::opener {

namespace {

// Runs in the handler's process before it starts.
void enter_directory(gpointer directory) { (void)::chdir(static_cast<const char*>(directory)); }

// Starts the desktop's handler of the address's scheme in the user's directory (not the image's,
// which it would keep busy and which goes away with the image). False when there is no such
// handler (error unset) or it could not be started (error set).
bool launch_in_directory(const std::string& url, const std::string& directory,
                         GAppLaunchContext* context, GError** error) {
    const glib::CharPtr scheme(g_uri_parse_scheme(url.c_str()));
    if (!scheme || std::string_view(scheme.get()) == "file") return false;
    const auto handler =
        glib::ObjectPtr<GAppInfo>::adopt(g_app_info_get_default_for_uri_scheme(scheme.get()));
    if (!handler || !G_IS_DESKTOP_APP_INFO(handler.get())) return false;
    GList uris{const_cast<char*>(url.c_str()), nullptr, nullptr};
    return g_desktop_app_info_launch_uris_as_manager(
        G_DESKTOP_APP_INFO(handler.get()), &uris, context, G_SPAWN_SEARCH_PATH, enter_directory,
        const_cast<char*>(directory.c_str()), nullptr, nullptr, error);
}

}  // namespace

glib::ObjectPtr<GAppLaunchContext> launch_context() {
    auto context = glib::ObjectPtr<GAppLaunchContext>::adopt(g_app_launch_context_new());
    // From an AppImage, the handler gets the desktop's environment, not the image's libraries.
    for (const auto& [name, value] : appimage_host_environment()) {
        if (value) g_app_launch_context_setenv(context.get(), name.c_str(), value->c_str());
        else g_app_launch_context_unsetenv(context.get(), name.c_str());
    }
    for (const auto& name : engine_only_variables())
        g_app_launch_context_unsetenv(context.get(), name.c_str());
    return context;
}

Status open_url(const std::string& url) {
    const auto context = launch_context();
    glib::ErrorOut error;
    bool launched = false;
    if (const auto directory = appimage_user_directory(); !directory.empty())
        launched = launch_in_directory(url, directory.string(), context.get(), error.out());
    // Launches the handler and returns; the handler's own lifetime is not tied to ours.
    if (!launched && !error)
        launched = g_app_info_launch_default_for_uri(url.c_str(), context.get(), error.out());
    if (!launched) return fail(glib::to_error(error.get(), "no handler for this address"));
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
