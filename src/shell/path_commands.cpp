#include "shell/path_commands.hpp"

#include <glib.h>

#include <cstdlib>
#include <filesystem>

#include "base/user_dirs.hpp"
#include "base/working_directory.hpp"
#include "shell/app_core.hpp"
#include "shell/path_operations.hpp"

namespace rururav::shell {

using nlohmann::json;

namespace {

Result<json> path_cmd_normalize(const CommandCall& c) {
    auto path = RURURAV_TRY(command::arg<std::string>(c.args, "path"));
    return json(path_normalize(path));
}

Result<json> path_cmd_join(const CommandCall& c) {
    auto paths = RURURAV_TRY(command::arg<std::vector<std::string>>(c.args, "paths"));
    return json(path_join(paths));
}

Result<json> path_cmd_resolve(const CommandCall& c) {
    auto paths = RURURAV_TRY(command::arg<std::vector<std::string>>(c.args, "paths"));
    std::string resolved;
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
        if (it->empty()) continue;
        resolved = resolved.empty() ? *it : *it + "/" + resolved;
        if (it->front() == '/') break;
    }
    if (resolved.empty() || resolved.front() != '/') {
        std::error_code ec;
        auto cwd = appimage_user_directory();
        if (cwd.empty()) cwd = std::filesystem::current_path(ec);
        if (ec) return fail(Error::from_errno("the working directory", ec.value()));
        resolved = resolved.empty() ? cwd.string() : cwd.string() + "/" + resolved;
    }
    return json(path_normalize(resolved));
}

Result<json> path_cmd_dirname(const CommandCall& c) {
    auto path = RURURAV_TRY(command::arg<std::string>(c.args, "path"));
    return json(path_dirname(path));
}

Result<json> path_cmd_basename(const CommandCall& c) {
    auto path = RURURAV_TRY(command::arg<std::string>(c.args, "path"));
    std::string ext;
    if (const auto it = c.args.find("ext"); it != c.args.end() && it->is_string())
        ext = it->get<std::string>();
    return json(path_basename(path, ext));
}

Result<json> path_cmd_extname(const CommandCall& c) {
    auto path = RURURAV_TRY(command::arg<std::string>(c.args, "path"));
    return json(path_extname(path));
}

Result<json> path_cmd_is_absolute(const CommandCall& c) {
    auto path = RURURAV_TRY(command::arg<std::string>(c.args, "path"));
    return json(!path.empty() && path.front() == '/');
}

// The well-known directories by name; the application's own ones end in the identifier. Home,
// data and cache come from the helpers the program itself finds its directories with.
Result<std::string> well_known_directory(const CommandCall& c, const std::string& name) {
    const std::string& id = c.core->context.identifier;
    auto user_dir = [](GUserDirectory which) -> Result<std::string> {
        const char* dir = g_get_user_special_dir(which);
        if (!dir) return fail("the directory is not known on this system");
        return std::string(dir);
    };
    auto home = []() -> Result<std::string> { return RURURAV_TRY(home_directory()).string(); };
    auto data = []() -> Result<std::string> {
        return RURURAV_TRY(user_data_directory()).string();
    };
    auto cache = []() -> Result<std::string> {
        return RURURAV_TRY(user_cache_directory()).string();
    };
    if (name == "home") return home();
    if (name == "data" || name == "local_data") return data();
    if (name == "config") return std::string(g_get_user_config_dir());
    if (name == "cache") return cache();
    if (name == "runtime") return std::string(g_get_user_runtime_dir());
    if (name == "temp") return std::string(g_get_tmp_dir());
    if (name == "fonts") return RURURAV_TRY(data()) + "/fonts";
    if (name == "state") {
        if (const char* value = std::getenv("XDG_STATE_HOME"); value && value[0] == '/')
            return std::string(value);
        return RURURAV_TRY(home()) + "/.local/state";
    }
    if (name == "app_data" || name == "app_local_data") return RURURAV_TRY(data()) + "/" + id;
    if (name == "app_config") return std::string(g_get_user_config_dir()) + "/" + id;
    if (name == "app_cache") return RURURAV_TRY(cache()) + "/" + id;
    if (name == "app_log") return RURURAV_TRY(data()) + "/" + id + "/logs";
    if (name == "executable") return c.core->executable.parent_path().string();
    if (name == "resources") {
        auto dir = RURURAV_TRY(AppHandle(c.core).resource_dir());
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

Result<json> path_cmd_resolve_directory(const CommandCall& c) {
    auto name = RURURAV_TRY(command::arg<std::string>(c.args, "directory"));
    auto dir = RURURAV_TRY(well_known_directory(c, name));
    std::string path;
    if (const auto it = c.args.find("path"); it != c.args.end() && it->is_string())
        path = it->get<std::string>();
    if (path.empty()) return json(path_normalize(dir));
    if (path.front() == '/') return fail("invalid args: `path` must be relative");
    return json(path_join({dir, path}));
}
}  // namespace

const SyncCommandList& path_command_handlers() {
    static const SyncCommandList handlers = {
        {"plugin:path|join", path_cmd_join},
        {"plugin:path|normalize", path_cmd_normalize},
        {"plugin:path|resolve", path_cmd_resolve},
        {"plugin:path|dirname", path_cmd_dirname},
        {"plugin:path|basename", path_cmd_basename},
        {"plugin:path|extname", path_cmd_extname},
        {"plugin:path|is_absolute", path_cmd_is_absolute},
        {"plugin:path|resolve_directory", path_cmd_resolve_directory},
    };
    return handlers;
}

}  // namespace rururav::shell
