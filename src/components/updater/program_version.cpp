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
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return fail(Error::from_system(errno));
    auto record = read_elf_section(fd.get(), kProgramVersionSection, kMaxRecordBytes);
    if (!record) {
        // An oversized section is simply not a record of ours.
        if (record.error().message.find("is larger than") != std::string::npos) {
            return std::optional<std::string>{};
        }
        return fail(record.error());
    }
    if (!*record) return std::optional<std::string>{};
    std::string_view bytes(**record);
    if (!bytes.starts_with(kProgramVersionMagic)) return std::optional<std::string>{};
    bytes.remove_prefix(kProgramVersionMagic.size());
    const auto end = bytes.find('\0');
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
