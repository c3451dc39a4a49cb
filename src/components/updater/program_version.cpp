/*
 * Extracts the version text embedded in an ELF program file and separates two outcomes: failures
 * to open, parse or read the file come back as errors, while an absent or malformed record comes
 * back as an empty optional. The section is located first, its size is bounded, and only then are
 * its bytes read and checked.
 */
#include "components/updater/program_version.hpp"

#include <fcntl.h>

#include <cerrno>

#include "base/elf_section.hpp"
#include "base/unique_fd.hpp"

namespace rururav::updater {

namespace {

// A version text is short; anything longer is not a record of ours.
constexpr std::uint64_t kMaxRecordBytes = 256;

}  // namespace

Result<std::optional<std::string>> read_program_version(const std::filesystem::path& path) {
    // With O_NOFOLLOW the open fails when the last path component is a symbolic link, so that case
    // is an error and not a missing record.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return fail(Error::from_system(errno));
    const auto section = RURURAV_TRY(find_elf_section(fd.get(), kProgramVersionSection));
    // A missing, empty or oversized section is no record of ours.
    if (!section || !section->has_bytes || section->size == 0 ||
        section->size > kMaxRecordBytes) {
        return std::optional<std::string>{};
    }
    std::string record(static_cast<std::size_t>(section->size), '\0');
    RURURAV_TRY(read_exact_at(fd.get(), section->offset, record.data(), record.size()));
    std::string_view bytes(record);
    if (!bytes.starts_with(kProgramVersionMagic)) return std::optional<std::string>{};
    bytes.remove_prefix(kProgramVersionMagic.size());
    const auto end = bytes.find('\0');
    // Bytes after the first NUL are ignored; a missing NUL or an empty version means no record.
    if (end == std::string_view::npos || end == 0) return std::optional<std::string>{};
    const std::string_view version = bytes.substr(0, end);
    for (char c : version) {
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
            return std::optional<std::string>{};
        }
    }
    return std::optional<std::string>(std::string(version));
}

}  // namespace rururav::updater
