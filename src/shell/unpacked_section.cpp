#include "shell/unpacked_section.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "base/elf_section.hpp"
#include "base/unique_fd.hpp"

namespace rururav::shell {

namespace {

// Whether a directory named <prefix><pid>-XXXXXX belongs to a process that no longer runs.
bool left_by_ended_process(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return false;
    name.remove_prefix(prefix.size());
    const auto dash = name.find('-');
    if (dash == std::string_view::npos || dash == 0) return false;
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + dash, pid);
    if (error != std::errc{} || end != name.data() + dash || pid <= 0) return false;
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

void remove_left_over(const std::filesystem::path& parent, std::string_view prefix) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(parent, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!left_by_ended_process(name, prefix)) continue;
        if (!it->is_directory(error) || it->is_symlink(error)) continue;
        std::error_code ignored;
        std::filesystem::remove_all(it->path(), ignored);
    }
}

}  // namespace

UnpackedSection::UnpackedSection(UnpackedSection&& other) noexcept
    : m_directory(std::exchange(other.m_directory, {})), m_file(std::exchange(other.m_file, {})) {}

UnpackedSection& UnpackedSection::operator=(UnpackedSection&& other) noexcept {
    if (this != &other) {
        remove();
        m_directory = std::exchange(other.m_directory, {});
        m_file = std::exchange(other.m_file, {});
    }
    return *this;
}

void UnpackedSection::remove() noexcept {
    if (m_directory.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(m_directory, ignored);
    m_directory.clear();
    m_file.clear();
}

Result<UnpackedSection> unpack_section(const std::filesystem::path& executable,
                                       std::string_view section,
                                       const std::filesystem::path& parent, std::string_view prefix,
                                       std::string_view file_name) {
    UniqueFd source(::open(executable.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source) return fail(Error::from_errno("cannot open " + executable.string(), errno));
    auto found = find_elf_section(source.get(), section);
    if (!found) return fail("cannot read " + executable.string() + ": " + found.error().message);
    if (!*found || !(*found)->has_bytes || (*found)->size == 0) {
        return fail(executable.string() + " carries no " + std::string(section) + " section");
    }

    remove_left_over(parent, prefix);
    std::string pattern = (parent / (std::string(prefix) + std::to_string(::getpid()) + "-XXXXXX"));
    if (::mkdtemp(pattern.data()) == nullptr)
        return fail(Error::from_errno("cannot create a directory in " + parent.string(), errno));
    // From here on the owner removes the directory on every way out.
    UnpackedSection unpacked(pattern, std::filesystem::path(pattern) / std::string(file_name));

    UniqueFd out(::open(unpacked.file().c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0500));
    if (!out) return fail(Error::from_errno("cannot create " + unpacked.file().string(), errno));
    if (auto copied = copy_elf_section(source.get(), **found, out.get()); !copied) {
        return fail("cannot write " + unpacked.file().string() + ": " + copied.error().message);
    }
    if (::close(out.release()) != 0)
        return fail(Error::from_errno("cannot write " + unpacked.file().string(), errno));
    return unpacked;
}

std::filesystem::path first_executable_directory(
    std::initializer_list<std::filesystem::path> candidates) {
    for (const auto& candidate : candidates) {
        if (candidate.empty()) continue;
        std::error_code error;
        std::filesystem::create_directories(candidate, error);
        if (error) continue;
        struct statvfs fs{};
        if (::statvfs(candidate.c_str(), &fs) != 0 || (fs.f_flag & ST_NOEXEC) != 0) continue;
        if (::access(candidate.c_str(), W_OK | X_OK) != 0) continue;
        return candidate;
    }
    return {};
}

}  // namespace rururav::shell
