#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.hpp"

namespace rururav::updater {

// The kind of package the executable was shipped in. No value (std::nullopt) means the executable
// carries no recognised mark; its name is then "unknown".
enum class PackageKind { Deb, Rpm, AppImage, Msi, Nsis, App };

// "deb", "rpm", "appimage", "msi", "nsis", "app"; "unknown" for no kind.
[[nodiscard]] std::string_view package_kind_name(std::optional<PackageKind> kind) noexcept;
[[nodiscard]] std::optional<PackageKind> package_kind_from_name(std::string_view name) noexcept;

// The mark is a fixed-size record in the ELF section kPackageKindSection of the executable:
// kPackageKindMagic, then the kind's name, then NUL bytes up to kPackageKindRecordSize. The build
// leaves the name empty; packaging/mark-package-kind rewrites the section with objcopy.
inline constexpr std::string_view kPackageKindSection = ".rururav_bundle";
inline constexpr std::string_view kPackageKindMagic = "rururav-package-kind:";
inline constexpr std::size_t kPackageKindRecordSize = 64;

// Reads a mark record's bytes; anything malformed or unrecognised is no kind.
[[nodiscard]] std::optional<PackageKind> decode_package_kind(std::span<const char> record) noexcept;

// The mark of the running executable (the file of /proc/self/exe); no kind when it cannot be read.
// The record itself goes into the executable with the rururav_package_kind_record object library.
[[nodiscard]] std::optional<PackageKind> current_package_kind() noexcept;

// The mark of an ELF file on disk (64-bit little-endian). An ELF file without the section is
// unmarked (no kind); a file that cannot be read or is not such an ELF file is an error.
[[nodiscard]] Result<std::optional<PackageKind>> read_package_kind(
    const std::filesystem::path& executable);

}  // namespace rururav::updater
