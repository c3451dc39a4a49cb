#include "components/updater/package_kind.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "base/elf_section.hpp"
#include "base/unique_fd.hpp"

namespace rururav::updater {

namespace {

struct KindName {
    PackageKind kind;
    std::string_view name;
};

constexpr std::array kKindNames{
    KindName{PackageKind::Deb, "deb"},   KindName{PackageKind::Rpm, "rpm"},
    KindName{PackageKind::AppImage, "appimage"}, KindName{PackageKind::Msi, "msi"},
    KindName{PackageKind::Nsis, "nsis"}, KindName{PackageKind::App, "app"},
};

}  // namespace

std::string_view package_kind_name(std::optional<PackageKind> kind) noexcept {
    if (!kind) return "unknown";
    for (const auto& entry : kKindNames) {
        if (entry.kind == *kind) return entry.name;
    }
    return "unknown";
}

std::optional<PackageKind> package_kind_from_name(std::string_view name) noexcept {
    for (const auto& entry : kKindNames) {
        if (entry.name == name) return entry.kind;
    }
    return std::nullopt;
}

std::optional<PackageKind> decode_package_kind(std::span<const char> record) noexcept {
    const std::string_view bytes(record.data(), record.size());
    if (!bytes.starts_with(kPackageKindMagic)) return std::nullopt;
    std::string_view rest = bytes.substr(kPackageKindMagic.size());
    const auto end = rest.find('\0');
    const std::string_view name = rest.substr(0, end);
    // The name must be NUL-terminated inside the record, and nothing may follow the NUL padding.
    if (end == std::string_view::npos) return std::nullopt;
    if (rest.substr(end).find_first_not_of('\0') != std::string_view::npos) return std::nullopt;
    return package_kind_from_name(name);
}

std::optional<PackageKind> current_package_kind() noexcept {
    // The mark is read from the executable file rather than from memory: the code that asks may
    // live in a module loaded by the executable, while packaging marks the executable. The file
    // this process was started from stays reachable here even after it has been replaced on disk,
    // and it cannot change under the process, so it is read once.
    static const std::optional<PackageKind> kind = []() noexcept -> std::optional<PackageKind> {
        try {
            auto read = read_package_kind("/proc/self/exe");
            return read ? *read : std::nullopt;
        } catch (...) {
            return std::nullopt;
        }
    }();
    return kind;
}

Result<std::optional<PackageKind>> read_package_kind(const std::filesystem::path& executable) {
    UniqueFd fd(::open(executable.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(Error::from_system(errno));
    const auto section = RURURAV_TRY(find_elf_section(fd.get(), kPackageKindSection));
    if (!section || !section->has_bytes || section->size != kPackageKindRecordSize) {
        return std::optional<PackageKind>{};
    }
    std::array<char, kPackageKindRecordSize> record{};
    RURURAV_TRY(read_exact_at(fd.get(), section->offset, record.data(), record.size()));
    return decode_package_kind(record);
}

}  // namespace rururav::updater
