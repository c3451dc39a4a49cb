/*
 * Works out the user's base directories from the environment, with defaults under the home
 * directory. The XDG lookups share one helper, which asks for the home directory only when the
 * variable holds no absolute path, so a missing home is an error only then. Nothing is cached or
 * created here: each call reads the environment again.
 */
#include "base/user_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace rururav {

namespace {

// $name when it holds an absolute path, else `fallback` under the home directory.
Result<std::filesystem::path> xdg_directory(const char* name, const char* fallback) {
    // A relative value such as "cache" is treated as if the variable were unset.
    if (const char* value = std::getenv(name); value != nullptr && *value == '/') {
        return std::filesystem::path(value);
    }
    return RURURAV_TRY(home_directory()) / fallback;
}

}  // namespace

Result<std::filesystem::path> home_directory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::filesystem::path(home);
    }
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no suggested size; the first try then uses 16384 bytes.
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384U, '\0');
    passwd entry{};
    passwd* found = nullptr;
    for (;;) {
        const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE) {
            // The entry did not fit: 16384 bytes become 32768, and so on until it does.
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0) return fail(Error::from_errno("cannot read the password database", rc));
        break;
    }
    // A return code of 0 with a null found means that the user id has no entry.
    if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
        return fail("no home directory for the current user");
    }
    // pw_dir points into buffer, so the path is copied out before buffer goes away.
    return std::filesystem::path(found->pw_dir);
}

Result<std::filesystem::path> user_data_directory() {
    return xdg_directory("XDG_DATA_HOME", ".local/share");
}

Result<std::filesystem::path> user_cache_directory() {
    return xdg_directory("XDG_CACHE_HOME", ".cache");
}

Result<std::filesystem::path> user_config_directory() {
    return xdg_directory("XDG_CONFIG_HOME", ".config");
}

Result<std::filesystem::path> user_state_directory() {
    return xdg_directory("XDG_STATE_HOME", ".local/state");
}

Result<std::filesystem::path> user_runtime_directory() {
    if (const char* value = std::getenv("XDG_RUNTIME_DIR"); value != nullptr && *value == '/') {
        return std::filesystem::path(value);
    }
    return user_cache_directory();
}

}  // namespace rururav
