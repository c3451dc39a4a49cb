/*
 * Reads process information from /proc: directory names that are numbers become pids, and a
 * process's stat file, read whole, is split into fields. The functions share no state, so a pid
 * from the listing may have ended before its stat file is read; its fields then come back empty.
 */
#include "base/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <sstream>
#include <string_view>

#include "base/unique_fd.hpp"

namespace rururav {

std::vector<pid_t> all_pids() {
    std::vector<pid_t> pids;
    DIR* proc = ::opendir("/proc");
    if (!proc) return pids;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string_view name(entry->d_name);
        pid_t pid = 0;
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // The number must fill the whole name: "12ab" parses as 12 but stops before the end, so it
        // is skipped.
        if (error == std::errc() && end == name.data() + name.size() && pid > 0)
            pids.push_back(pid);
    }
    ::closedir(proc);
    return pids;
}

std::optional<std::string> read_proc_file(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        // Only a zero-byte read ends the file; a short read just loops again.
        if (got == 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

std::vector<std::string> process_stat_fields(pid_t pid) {
    // The keeper calls this where nothing may throw; a process that ended meanwhile is not there.
    const auto read = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    if (!read) return {};
    const std::string& text = *read;
    // "7 (a) b) S 1 7" gives "S", "1", "7"; cutting at the first ')' would shift every index by
    // one.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(text.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(std::move(field));
    return fields;
}

}  // namespace rururav
