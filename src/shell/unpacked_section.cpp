#include "shell/unpacked_section.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "base/elf_section.hpp"
#include "base/private_place.hpp"
#include "base/unique_fd.hpp"

namespace rururav::shell {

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

    const std::array<std::string_view, 1> prefixes = {prefix};
    remove_left_over_directories(std::span(&parent, 1), prefixes);
    // The web engine loads from the directory by its path: the place must be one no other user
    // can change along the way, and the directory is checked through its descriptor once made.
    const PlaceOptions options{.rule = PlaceRule::own, .executable = true, .device = std::nullopt};
    auto made = make_private_directory(std::span(&parent, 1), prefix, options);
    if (!made) return fail("cannot create a directory in " + parent.string() + ": " +
                           made.error().message);
    const UniqueFd directory_fd(::dup(made->fd()));
    if (!directory_fd)
        return fail(Error::from_errno("cannot open " + made->path().string(), errno));
    const std::filesystem::path file = made->path() / std::string(file_name);
    // From here on the owner removes the directory on every way out.
    UnpackedSection unpacked(made->release(), file);
    UniqueFd out(::openat(directory_fd.get(), std::string(file_name).c_str(),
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
        if (std::filesystem::create_directories(candidate, error))
            std::filesystem::permissions(candidate, std::filesystem::perms::owner_all, error);
        if (error) continue;
        // Private to the user all the way: owned by the user, writable by nobody else, and no
        // other user can rename a directory on the path to it. A refusal is said once.
        auto place = checked_place(candidate, PlaceRule::own);
        if (!place) continue;
        struct statvfs fs{};
        if (::statvfs(place->c_str(), &fs) != 0 || (fs.f_flag & ST_NOEXEC) != 0) continue;
        return *place;
    }
    return {};
}

}  // namespace rururav::shell
