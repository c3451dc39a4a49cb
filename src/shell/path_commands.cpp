/*
 * Answers the page's path calls: each handler reads its arguments from the call's JSON, passes
 * them to the text operations and wraps the result as JSON. A required argument that cannot be
 * read ends the handler through RURURAV_TRY with that failure. Only resolve and resolve_directory
 * need more than the text given: the first may take the working directory, the second asks the
 * user's directories, GLib or the application.
 */
#include "shell/path_commands.hpp"

#include <glib.h>

#include <filesystem>

#include "base/user_dirs.hpp"
#include "base/working_directory.hpp"
#include "shell/app_core.hpp"
#include "shell/page_host.hpp"
#include "shell/path_operations.hpp"

namespace rururav::shell {

using nlohmann::json;

namespace {

Result<json> path_cmd_normalize(const command::Call& c) {
    auto path = RURURAV_TRY(command::arg<std::string>(c.args, "path"));
    return json(path_normalize(path));
}

// A later part with a leading slash does not start over here, unlike in resolve: "/a" and "/b"
// join to "/a/b".
Result<json> path_cmd_join(const command::Call& c) {
    auto paths = RURURAV_TRY(command::arg<std::vector<std::string>>(c.args, "paths"));
    return json(path_join(paths));
}

// Builds the path from the last part backwards and stops at the first absolute one, so earlier
// parts are ignored: "/a", "/b", "c" becomes "c", then "/b/c", and "/a" is never read.
Result<json> path_cmd_resolve(const command::Call& c) {
    auto paths = RURURAV_TRY(command::arg<std::vector<std::string>>(c.args, "paths"));
    std::string resolved;
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
        if (it->empty()) continue;
        resolved = resolved.empty() ? *it : *it + "/" + resolved;
        if (it->front() == '/') break;
    }
    // Still relative, or no non-empty part at all: the working directory goes in front, or is
    // itself the answer.
    if (resolved.empty() || resolved.front() != '/') {
        std::error_code ec;
        // Within an AppImage the process's own working directory lies in the image's mount, so the
        // user's directory is preferred. The error code stays clear when current_path is not
        // asked.
        auto cwd = appimage_user_directory();
        if (cwd.empty()) cwd = std::filesystem::current_path(ec);
        if (ec) return fail(Error::from_errno("the working directory", ec.value()));
        resolved = resolved.empty() ? cwd.string() : cwd.string() + "/" + resolved;
    }
    return json(path_normalize(resolved));
}

Result<json> path_cmd_dirname(const command::Call& c) {
    auto path = RURURAV_TRY(command::arg<std::string>(c.args, "path"));
    return json(path_dirname(path));
}

Result<json> path_cmd_basename(const command::Call& c) {
    auto path = RURURAV_TRY(command::arg<std::string>(c.args, "path"));
    std::string ext;
    // ext is optional: if it is absent or not a string, the name keeps its extension instead of
    // the call failing.
    if (const auto it = c.args.find("ext"); it != c.args.end() && it->is_string())
        ext = it->get<std::string>();
    return json(path_basename(path, ext));
}

Result<json> path_cmd_extname(const command::Call& c) {
    auto path = RURURAV_TRY(command::arg<std::string>(c.args, "path"));
    return json(path_extname(path));
}

Result<json> path_cmd_is_absolute(const command::Call& c) {
    auto path = RURURAV_TRY(command::arg<std::string>(c.args, "path"));
    // The empty check comes first because front() on an empty string is undefined; an empty path
    // counts as relative.
    return json(!path.empty() && path.front() == '/');
}

// The well-known directories by name; the application's own ones end in the identifier. The
// user's directories come from the helpers the program itself finds its directories with; the
// desktop's named folders (documents, downloads, ...) from the desktop's own list.
Result<std::string> well_known_directory(const command::Call& c, const std::string& name) {
    // This strong reference must stay in scope to the end, as id below refers into the
    // application. core() throws if the application is gone.
    const auto core = page_host(c).core();
    const std::string& id = core->context.identifier;
    // GLib returns null for a folder the desktop has not configured, which becomes a failure; the
    // string belongs to GLib, so it is copied.
    auto user_dir = [](GUserDirectory which) -> Result<std::string> {
        const char* dir = g_get_user_special_dir(which);
        if (!dir) return fail("the directory is not known on this system");
        return std::string(dir);
    };
    // Takes the lookup as a function pointer, so one lambda turns every base directory helper's
    // path into text and passes its failure on.
    auto text = [](Result<std::filesystem::path> (*dir)()) -> Result<std::string> {
        return RURURAV_TRY(dir()).string();
    };
    auto data = [&] { return text(user_data_directory); };
    auto cache = [&] { return text(user_cache_directory); };
    auto config = [&] { return text(user_config_directory); };
    if (name == "home") return text(home_directory);
    if (name == "data" || name == "local_data") return data();
    if (name == "config") return config();
    if (name == "cache") return cache();
    if (name == "runtime") return text(user_runtime_directory);
    if (name == "temp") return std::string(g_get_tmp_dir());
    if (name == "fonts") return RURURAV_TRY(data()) + "/fonts";
    if (name == "state") return text(user_state_directory);
    // Both names give the same directory, as data and local_data do. With data directory "/d" and
    // identifier "app" the result is "/d/app", and app_log gives "/d/app/logs".
    if (name == "app_data" || name == "app_local_data") return RURURAV_TRY(data()) + "/" + id;
    if (name == "app_config") return RURURAV_TRY(config()) + "/" + id;
    if (name == "app_cache") return RURURAV_TRY(cache()) + "/" + id;
    if (name == "app_log") return RURURAV_TRY(data()) + "/" + id + "/logs";
    // The directory that holds the executable, not the executable's own path.
    if (name == "executable") return core->executable.parent_path().string();
    if (name == "resources") {
        auto dir = RURURAV_TRY(AppHandle(core).resource_dir());
        return dir.string();
    }
    if (name == "desktop") return user_dir(G_USER_DIRECTORY_DESKTOP);
    if (name == "documents") return user_dir(G_USER_DIRECTORY_DOCUMENTS);
    if (name == "downloads") return user_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (name == "music") return user_dir(G_USER_DIRECTORY_MUSIC);
    if (name == "pictures") return user_dir(G_USER_DIRECTORY_PICTURES);
    if (name == "public") return user_dir(G_USER_DIRECTORY_PUBLIC_SHARE);
    if (name == "templates") return user_dir(G_USER_DIRECTORY_TEMPLATES);
    if (name == "videos") return user_dir(G_USER_DIRECTORY_VIDEOS);
    return fail("unknown directory: " + name);
}

// Looks up the base by name, then appends the optional path: base "/d" with "x/../y" gives "/d/y".
Result<json> path_cmd_resolve_directory(const command::Call& c) {
    auto name = RURURAV_TRY(command::arg<std::string>(c.args, "directory"));
    auto dir = RURURAV_TRY(well_known_directory(c, name));
    std::string path;
    if (const auto it = c.args.find("path"); it != c.args.end() && it->is_string())
        path = it->get<std::string>();
    if (path.empty()) return json(path_normalize(dir));
    // Refused because path_join would quietly place an absolute path beneath the base.
    if (path.front() == '/') return fail("invalid args: `path` must be relative");
    return json(path_join({dir, path}));
}
}  // namespace

// The handlers are local to this source, so a new one can be reached by the page only once it is
// listed here under its command name.
std::vector<command::NamedHandler> path_command_handlers() {
    using command::answer_with;
    return {
        {"plugin:path|join", answer_with(path_cmd_join)},
        {"plugin:path|normalize", answer_with(path_cmd_normalize)},
        {"plugin:path|resolve", answer_with(path_cmd_resolve)},
        {"plugin:path|dirname", answer_with(path_cmd_dirname)},
        {"plugin:path|basename", answer_with(path_cmd_basename)},
        {"plugin:path|extname", answer_with(path_cmd_extname)},
        {"plugin:path|is_absolute", answer_with(path_cmd_is_absolute)},
        {"plugin:path|resolve_directory", answer_with(path_cmd_resolve_directory)},
    };
}

}  // namespace rururav::shell
