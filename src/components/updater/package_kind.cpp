#include "components/updater/package_kind.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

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

// Reads exactly `size` bytes at `offset`, or fails.
Status read_exact(int fd, std::uint64_t offset, void* out, std::size_t size) {
    auto* bytes = static_cast<char*>(out);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, bytes + done, size - done,
                                  static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_system(errno));
        }
        if (n == 0) return fail("unexpected end of the ELF file");
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// True when [offset, offset + size) lies inside a file of `file_size` bytes.
bool within(std::uint64_t offset, std::uint64_t size, std::uint64_t file_size) {
    return offset <= file_size && size <= file_size - offset;
}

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
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail(Error::from_system(errno));
    const auto file_size = static_cast<std::uint64_t>(st.st_size);

    Elf64_Ehdr header{};
    if (file_size < sizeof header) return fail("not an ELF file");
    if (auto s = read_exact(fd.get(), 0, &header, sizeof header); !s) return fail(s.error());
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return fail("not an ELF file");
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB) {
        return fail("not a 64-bit little-endian ELF file");
    }
    if (header.e_shentsize != sizeof(Elf64_Shdr)) return fail("malformed ELF section table");
    if (header.e_shnum == 0) return std::optional<PackageKind>{};
    if (header.e_shstrndx == SHN_UNDEF || header.e_shstrndx >= header.e_shnum) {
        return fail("malformed ELF section table");
    }
    const std::uint64_t table_size = std::uint64_t{header.e_shnum} * sizeof(Elf64_Shdr);
    if (!within(header.e_shoff, table_size, file_size)) return fail("malformed ELF section table");
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    if (auto s = read_exact(fd.get(), header.e_shoff, sections.data(), table_size); !s) {
        return fail(s.error());
    }

    const Elf64_Shdr& names = sections[header.e_shstrndx];
    if (names.sh_type != SHT_STRTAB || !within(names.sh_offset, names.sh_size, file_size)) {
        return fail("malformed ELF section names");
    }
    std::string name_table(names.sh_size, '\0');
    if (auto s = read_exact(fd.get(), names.sh_offset, name_table.data(), name_table.size()); !s) {
        return fail(s.error());
    }

    for (const Elf64_Shdr& section : sections) {
        if (section.sh_name >= name_table.size()) continue;
        const char* name = name_table.c_str() + section.sh_name;
        if (std::string_view(name) != kPackageKindSection) continue;
        if (section.sh_type == SHT_NOBITS || section.sh_size != kPackageKindRecordSize ||
            !within(section.sh_offset, section.sh_size, file_size)) {
            return std::optional<PackageKind>{};
        }
        std::array<char, kPackageKindRecordSize> record{};
        if (auto s = read_exact(fd.get(), section.sh_offset, record.data(), record.size()); !s) {
            return fail(s.error());
        }
        return decode_package_kind(record);
    }
    return std::optional<PackageKind>{};
}

}  // namespace rururav::updater
