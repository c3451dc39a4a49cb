#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

// The version a program file declares. Every build of the executable carries a record in its ELF
// section kProgramVersionSection: kProgramVersionMagic, then the version it was built as, then a
// NUL. The updater reads it from a downloaded program file before that file replaces the running
// one, so a file of another version than the release offered is never installed.
namespace rururav::updater {

inline constexpr std::string_view kProgramVersionSection = ".rururav_version";
inline constexpr std::string_view kProgramVersionMagic = "rururav-version:";

// The version declared by the program file at path: no value when it carries no (well-formed)
// record; an error when it cannot be read or is not a 64-bit ELF file.
[[nodiscard]] Result<std::optional<std::string>> read_program_version(
    const std::filesystem::path& path);

}  // namespace rururav::updater
