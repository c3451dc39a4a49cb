#pragma once

// A file carried inside the executable (an ELF section that is not mapped at exec) that another
// program needs to find by path: the command channel's web-process extension, which the web
// engine loads only from a directory. The file is written into a private directory of this
// process's own and removed with it when the process ends.

#include <filesystem>
#include <initializer_list>
#include <string_view>

#include "base/error.hpp"

namespace rururav::shell {

// Owner of a private directory (mode 0700) holding one unpacked file; the directory and its
// contents are removed when the owner goes or remove() is called.
class UnpackedSection {
public:
    UnpackedSection() = default;
    UnpackedSection(std::filesystem::path directory, std::filesystem::path file) noexcept
        : m_directory(std::move(directory)), m_file(std::move(file)) {}
    UnpackedSection(UnpackedSection&& other) noexcept;
    UnpackedSection& operator=(UnpackedSection&& other) noexcept;
    UnpackedSection(const UnpackedSection&) = delete;
    UnpackedSection& operator=(const UnpackedSection&) = delete;
    ~UnpackedSection() { remove(); }

    [[nodiscard]] const std::filesystem::path& directory() const noexcept { return m_directory; }
    [[nodiscard]] const std::filesystem::path& file() const noexcept { return m_file; }
    void remove() noexcept;

private:
    std::filesystem::path m_directory;
    std::filesystem::path m_file;
};

// Copies the section `section` of the ELF file at `executable` into
// <parent>/<prefix><pid>-XXXXXX/<file_name> (the file read-only, mode 0500), the directory made
// and checked as every private directory is and the file written through its descriptor.
// Directories of the same prefix whose process has ended (one that was killed before it could
// remove its own) are removed first. A missing section is an error that names it.
[[nodiscard]] Result<UnpackedSection> unpack_section(const std::filesystem::path& executable,
                                                     std::string_view section,
                                                     const std::filesystem::path& parent,
                                                     std::string_view prefix,
                                                     std::string_view file_name);

// The first of the candidate directories that exists or can be made (mode 0700), is private to
// the user all the way from the root (the user's own, writable by nobody else, on a path no other
// user can change) and whose file system allows running code from it, as its resolved path; an
// empty path when none does. A candidate refused because others could change it is named once on
// standard error.
[[nodiscard]] std::filesystem::path first_executable_directory(
    std::initializer_list<std::filesystem::path> candidates);

}  // namespace rururav::shell
