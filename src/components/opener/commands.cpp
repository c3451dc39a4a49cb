/*
 * Turns page requests into launches of desktop programs. command_handlers binds two commands to
 * handlers; the URL one keeps the scope and passes it down through open_in_scope to url_in_scope,
 * so a URL reaches open_url only after that check. The folder one works on local paths and
 * launches the file manager itself, with the environment from launch_context. Both answer null on
 * success.
 */
#include "components/opener/commands.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <filesystem>

#include "components/opener/opener.hpp"
#include "glib/error.hpp"
#include "glib/object_ptr.hpp"

namespace rururav::opener {

using command::Json;

namespace {

Result<Json> open_url_command(const command::Call& c, const Scope* scope) {
    const auto url = RURURAV_TRY(command::arg<std::string>(c.args, "url"));
    if (command::given(c.args, "with"))
        return fail("opening with a chosen program is not allowed");
    RURURAV_TRY(open_in_scope(url, scope));
    return Json(nullptr);
}

// Shows the item's folder in the file manager. Paths only, no URLs; the item must exist.
Result<Json> reveal_item_in_dir(const command::Call& c) {
    std::vector<std::string> paths;
    // `paths` wins when both are given; if it is missing or not a list of strings, its error is
    // dropped and `path` is tried.
    if (auto many = command::arg<std::vector<std::string>>(c.args, "paths")) {
        paths = std::move(*many);
    } else if (auto one = command::arg<std::string>(c.args, "path")) {
        paths.push_back(std::move(*one));
    } else {
        return fail("invalid args: `path` must be a string");
    }
    if (paths.empty()) return fail("invalid args: no path given");
    // Items are handled one at a time, so a bad second path fails the command after the first
    // folder has already been opened.
    for (const auto& path : paths) {
        if (path.empty() || path.front() != '/') return fail("the path must be absolute: " + path);
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) return fail("no such file or directory: " + path);
        // Resolved on the text alone: "/home/a/../b.txt" becomes "/home/b.txt", which gives
        // "/home".
        const auto dir = std::filesystem::path(path).lexically_normal().parent_path();
        glib::ErrorOut error;
        const glib::CharPtr uri(g_filename_to_uri(dir.c_str(), nullptr, error.out()));
        if (!uri) return fail(glib::to_error(error.get(), "not a valid path"));
        if (!g_app_info_launch_default_for_uri(uri.get(), launch_context().get(), error.out()))
            return fail(glib::to_error(error.get(), "no program to show the folder"));
    }
    return Json(nullptr);
}

}  // namespace

bool url_in_scope(const std::string& url, const Scope* scope) {
    if (!scope) return false;
    // The unsigned type matters: byte 0xC3 is 195 here, but -61 as a signed char, which would
    // count as a control character. NUL is refused too, so c_str() below covers the whole string.
    const bool plain =
        std::ranges::none_of(url, [](unsigned char ch) { return ch <= 0x20 || ch == 0x7f; });
    return plain && g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr) &&
           url_allowed(url, scope->allow, scope->deny);
}

Status open_in_scope(const std::string& url, const Scope* scope) {
    if (!url_in_scope(url, scope)) return fail("URL not allowed by the scope: " + url);
    return open_url(url);
}

std::vector<command::NamedHandler> command_handlers(std::optional<Scope> scope) {
    // Shared by the handler's copies and kept alive by them after this function returns;
    // scope_of's pointer points into it. An empty optional becomes null, which refuses every URL.
    auto held = std::make_shared<const std::optional<Scope>>(std::move(scope));
    const auto scope_of = [](const std::optional<Scope>& s) { return s ? &*s : nullptr; };
    return {
        {"plugin:opener|open_url", command::answer_with([held, scope_of](const command::Call& c) {
             return open_url_command(c, scope_of(*held));
         })},
        {"plugin:opener|reveal_item_in_dir", command::answer_with(reveal_item_in_dir)},
    };
}

}  // namespace rururav::opener
