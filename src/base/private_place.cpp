/*
 * Picks a directory that other users cannot tamper with, makes a private one inside it and later
 * clears away those that ended processes left behind. Candidates pass through checked_place, which
 * walks the resolved path from the root; make_private_directory then adds its own conditions and
 * takes the first that fits. The result is owned by a PrivateDirectory, whose non-empty path means
 * there is something to delete. The maker's pid in the directory's name is the link between the
 * two halves: the clean-up reads it back to decide whether the maker is still alive.
 */
#include "base/private_place.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

#include "base/process_table.hpp"
#include "base/stderr_line.hpp"
#include "base/user_dirs.hpp"

namespace rururav {

namespace fs = std::filesystem;

namespace {

// Keeps the permission, set-id and sticky bits and drops the file type: 041777 becomes "1777".
std::string octal_mode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Says once per place and process why a place others could change is not used.
void say_refused(const fs::path& place, const std::string& why) {
    static std::mutex mutex;
    static std::set<std::string> said;
    const std::lock_guard lock(mutex);
    if (!said.insert(place.string()).second) return;
    stderr_line(stderr_tag::kNone, "not using " + place.string() + " for private files: " + why);
}

// A refusal that is a matter of safety (said on standard error) rather than of absence.
struct Refusal {
    std::string why;
    bool unsafe = false;
};

// Links are resolved first, so the walk below sees the real directories and the returned path
// holds no link. Each failure leaves its reason in refusal; unsafe is set only when ownership or
// mode is the cause, not when something is absent.
Result<fs::path> check_place(const fs::path& dir, PlaceRule rule, Refusal& refusal) {
    char* resolved = ::realpath(dir.c_str(), nullptr);
    if (resolved == nullptr) {
        refusal.why = std::error_code(errno, std::generic_category()).message();
        return fail(refusal.why);
    }
    const fs::path place(resolved);
    std::free(resolved);
    const uid_t me = ::geteuid();
    fs::path along;
    // For /home/u the parts are "/", "home" and "u", so along becomes "/", "/home" and "/home/u":
    // the root is checked too, and only the final step equals place.
    for (const auto& part : place) {
        along /= part;
        struct stat st{};
        if (::lstat(along.c_str(), &st) != 0) {
            refusal.why = along.string() + ": " +
                          std::error_code(errno, std::generic_category()).message();
            return fail(refusal.why);
        }
        if (!S_ISDIR(st.st_mode)) {
            refusal.why = along.string() + " is not a directory";
            return fail(refusal.why);
        }
        const bool last = along == place;
        // A directory's owner can change its mode or rename its entries at will, so a foreign
        // owner rules out the path whatever the mode says.
        if (st.st_uid != me && st.st_uid != 0) {
            refusal = {along.string() + " belongs to uid " + std::to_string(st.st_uid), true};
            return fail(refusal.why);
        }
        // The stricter rule concerns the last directory alone. Here root's ownership is not enough
        // and the sticky bit does not excuse write permission; the parents still follow the shared
        // rule.
        if (last && rule == PlaceRule::own) {
            if (st.st_uid != me) {
                refusal = {along.string() + " belongs to uid " + std::to_string(st.st_uid), true};
                return fail(refusal.why);
            }
            if ((st.st_mode & 022) != 0) {
                refusal = {along.string() + " is writable by others (mode " +
                               octal_mode(st.st_mode) + ")",
                           true};
                return fail(refusal.why);
            }
        }
        // 022 is write permission for group or others. Mode 1777 passes because the sticky bit
        // stops users from renaming entries they do not own; 0777 and 0775 are refused.
        if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) {
            refusal = {along.string() + " is writable by others (mode " + octal_mode(st.st_mode) +
                           ")",
                       true};
            return fail(refusal.why);
        }
    }
    // Creating an entry takes both write and search permission; a read-only file system fails here
    // as well.
    if (::access(place.c_str(), W_OK | X_OK) != 0) {
        refusal.why = "cannot create files in it: " +
                      std::error_code(errno, std::generic_category()).message();
        return fail(refusal.why);
    }
    return place;
}

// When the process with this pid started, in seconds since the epoch; nothing when it is gone.
std::optional<long long> process_start(pid_t pid) {
    const auto fields = process_stat_fields(pid);
    // Index 19 is the start time when counting from the state field: that is the 3rd field of
    // /proc/<pid>/stat and the start time the 22nd.
    if (fields.size() < 20) return std::nullopt;
    unsigned long long ticks = 0;
    const std::string& start = fields[19];
    if (std::from_chars(start.data(), start.data() + start.size(), ticks).ec != std::errc())
        return std::nullopt;
    // The start time counts clock ticks since boot, so the boot time is needed to turn it into a
    // date. It is read once per process.
    static const long long boot = [] {
        std::ifstream proc_stat("/proc/stat");
        std::string key;
        long long value = 0;
        while (proc_stat >> key) {
            if (key == "btime" && proc_stat >> value) return value;
        }
        return 0LL;
    }();
    const long hz = ::sysconf(_SC_CLK_TCK);
    const auto per_second = static_cast<unsigned long long>(hz > 0 ? hz : 100);
    // With boot at 1000, 12345 ticks and 100 ticks per second, the result is 1000 + 123 = 1123;
    // the fraction is dropped.
    return boot + static_cast<long long>(ticks / per_second);
}

// The real uid of the process with this pid; nothing when it is gone.
std::optional<uid_t> process_uid(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        unsigned long uid = 0;
        // The line lists the real uid first, so one number is enough. Other lines are skipped to
        // their end, which keeps key on the first word of a line.
        if (key == "Uid:" && status >> uid) return static_cast<uid_t>(uid);
        status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return std::nullopt;
}

// Whether the process that made a directory `dir` (its pid in the directory's name) has ended.
bool maker_ended(pid_t pid, const struct stat& dir) {
    // EPERM: a process that this user may not signal is another user's.
    if (::kill(pid, 0) != 0) return errno == ESRCH || errno == EPERM;
    // A process of another user cannot have made a directory of ours (its credentials, not the
    // owner of its /proc entry, which is root's for a process that is not dumpable).
    const auto uid = process_uid(pid);
    // An unknown uid counts as still running, so that doubt keeps the directory. The same holds
    // below when the start time cannot be read.
    if (!uid) return false;
    if (*uid != dir.st_uid) return true;
    // A pid used again: the process now holding it started after the directory last changed (a
    // second of room for the boot time's precision).
    const auto started = process_start(pid);
    return started && *started > dir.st_ctim.tv_sec + 1;
}

// The executables of the running processes (those whose link can be read).
std::vector<fs::path> running_executables() {
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        // Only the entries of /proc made up of digits alone are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ignored;
        auto exe = fs::read_symlink(it->path() / "exe", ignored);
        if (!ignored) found.push_back(std::move(exe));
    }
    return found;
}

bool holds_any(const fs::path& dir, const std::vector<fs::path>& executables) {
    // The closing slash keeps /tmp/a from matching an executable in /tmp/ab.
    const std::string prefix = dir.string() + "/";
    for (const auto& exe : executables) {
        if (exe.string().starts_with(prefix)) return true;
    }
    return false;
}

}  // namespace

std::vector<fs::path> temporary_places() {
    std::vector<fs::path> places;
    if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && *tmpdir == '/')
        places.emplace_back(tmpdir);
    else
        places.emplace_back("/tmp");
    if (auto cache = user_cache_directory()) places.push_back(std::move(*cache));
    return places;
}

Result<fs::path> checked_place(const fs::path& dir, PlaceRule rule) {
    Refusal refusal;
    auto place = check_place(dir, rule, refusal);
    // Only an unsafe place is reported on standard error; one that is merely absent or unusable is
    // told to the caller alone.
    if (!place && refusal.unsafe) say_refused(dir, refusal.why);
    return place;
}

// The source's path is emptied explicitly, since its destructor would otherwise delete the
// directory that now belongs to the new owner.
PrivateDirectory::PrivateDirectory(PrivateDirectory&& other) noexcept
    : m_path(std::exchange(other.m_path, {})), m_fd(std::move(other.m_fd)) {}

PrivateDirectory& PrivateDirectory::operator=(PrivateDirectory&& other) noexcept {
    if (this != &other) {
        // The directory held so far is deleted before the other one is taken over.
        remove();
        m_path = std::exchange(other.m_path, {});
        m_fd = std::move(other.m_fd);
    }
    return *this;
}

fs::path PrivateDirectory::release() noexcept {
    m_fd = UniqueFd();
    // The emptied path turns the destructor's remove into a no-op.
    return std::exchange(m_path, {});
}

// Safe to call repeatedly: an empty path means nothing is owned. Errors in deleting are dropped
// and the path is cleared regardless, so there is no second attempt.
void PrivateDirectory::remove() noexcept {
    m_fd = UniqueFd();
    if (m_path.empty()) return;
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
    m_path.clear();
}

Result<PrivateDirectory> make_private_directory(std::span<const fs::path> places,
                                                std::string_view prefix,
                                                const PlaceOptions& options) {
    // Collects the reasons for the final error, as in "/a: reason; /b: reason".
    std::string tried;
    const auto note = [&tried](const fs::path& place, const std::string& why) {
        tried += tried.empty() ? "" : "; ";
        tried += place.string() + ": " + why;
    };
    for (const auto& candidate : places) {
        if (candidate.empty() || candidate.is_relative()) continue;
        auto place = checked_place(candidate, options.rule);
        if (!place) {
            note(candidate, place.error().message);
            continue;
        }
        struct statvfs fs_info{};
        // A failed statvfs counts as not allowing execution, just as a failed stat below counts as
        // another device.
        if (options.executable &&
            (::statvfs(place->c_str(), &fs_info) != 0 || (fs_info.f_flag & ST_NOEXEC) != 0)) {
            note(candidate, "does not allow running code");
            continue;
        }
        struct stat where{};
        if (options.device &&
            (::stat(place->c_str(), &where) != 0 || where.st_dev != *options.device)) {
            note(candidate, "is on another file system");
            continue;
        }
        // Gives a template such as /tmp/rururav-tray-4321-XXXXXX. mkdtemp overwrites the six X in
        // place, so the name must be a writable string, and it holds the real path afterwards.
        std::string name = (*place / std::string(prefix)).string();
        name += std::to_string(::getpid());
        name += "-XXXXXX";
        if (::mkdtemp(name.data()) == nullptr) {
            note(candidate, std::error_code(errno, std::generic_category()).message());
            continue;
        }
        // What the name holds now is checked through the descriptor: another user who swapped a
        // directory or a link in after mkdtemp is found out here, not after the files are written.
        UniqueFd fd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat made{};
        if (!fd || ::fstat(fd.get(), &made) != 0 || !S_ISDIR(made.st_mode) ||
            made.st_uid != ::geteuid() || (made.st_mode & 077) != 0) {
            say_refused(*place, "the directory made in it was replaced");
            note(candidate, "the directory made in it was replaced");
            continue;
        }
        return PrivateDirectory(fs::path(name), std::move(fd));
    }
    return fail("no place for a private directory (" + (tried.empty() ? "none given" : tried) +
                ")");
}

void remove_left_over_directories(std::span<const fs::path> places,
                                  std::span<const std::string_view> prefixes) {
    // Filled at most once, when the first directory is otherwise due for removal, so a run that
    // finds none does not walk the processes.
    std::optional<std::vector<fs::path>> executables;
    std::set<fs::path> seen;
    for (const auto& place : places) {
        if (place.empty() || place.is_relative()) continue;
        std::error_code error;
        const auto canonical = fs::canonical(place, error);
        // Two places that lead to the same directory are scanned once.
        if (error || !seen.insert(canonical).second) continue;
        for (fs::directory_iterator it(canonical, error), end; !error && it != end;
             it.increment(error)) {
            const std::string name = it->path().filename().string();
            for (const auto prefix : prefixes) {
                if (!name.starts_with(prefix)) continue;
                // For "rururav-tray-4321-Ab12Cd" and the prefix "rururav-tray-", rest is
                // "4321-Ab12Cd", the dash is at 4 and the pid is 4321.
                std::string_view rest = std::string_view(name).substr(prefix.size());
                const auto dash = rest.find('-');
                if (dash == std::string_view::npos || dash == 0) continue;
                pid_t pid = 0;
                const auto [stop, bad] = std::from_chars(rest.data(), rest.data() + dash, pid);
                // The digits must run right up to the dash, so "12x-" is passed over, as is a
                // number too large for pid_t. A prefix must therefore include everything before
                // the pid, the package kind too.
                if (bad != std::errc{} || stop != rest.data() + dash || pid <= 0) continue;
                struct stat st{};
                // lstat does not follow links, so a link with a matching name is not a directory
                // here and stays.
                if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
                    st.st_uid != ::geteuid())
                    continue;
                if (!maker_ended(pid, st)) continue;
                if (!executables) executables = running_executables();
                if (holds_any(it->path(), *executables)) continue;
                std::error_code ignored;
                fs::remove_all(it->path(), ignored);
                // The entry has been dealt with, so the remaining prefixes are not tried on it.
                break;
            }
        }
    }
}

}  // namespace rururav
