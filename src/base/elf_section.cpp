/*
 * Finds a named section in a 64-bit little-endian ELF file and copies a section's bytes to another
 * descriptor. The lookup goes from the header to the section table to the name table, testing each
 * range against the file's size before reading it. Its result, an offset and a size, is what the
 * copy takes. Reads give explicit offsets, so the source descriptor's own position is neither used
 * nor moved. A section that is not there gives an empty optional; malformed data gives an error.
 */
#include "base/elf_section.hpp"

#include <elf.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace rururav {

namespace {

// True when [offset, offset + size) lies inside a file of file_size bytes.
bool within(std::uint64_t offset, std::uint64_t size, std::uint64_t file_size) {
    // Subtracts instead of adding, because offset + size can wrap: 2^64 - 8 plus 16 gives 8, which
    // would pass. The first test keeps the subtraction from wrapping in turn.
    return offset <= file_size && size <= file_size - offset;
}

}  // namespace

Status read_exact_at(int fd, std::uint64_t offset, void* out, std::size_t size) {
    auto* bytes = static_cast<char*>(out);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_system(errno));
        }
        // At the end of the file pread gives 0 and done stays put, so without this the loop would
        // never finish.
        if (n == 0) return fail("unexpected end of the ELF file");
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Status copy_elf_section(int from, const ElfSection& section, int to) {
    if (!section.has_bytes) return {};
    auto position = static_cast<off_t>(section.offset);
    std::uint64_t left = section.size;
    while (left > 0) {
        // sendfile advances position itself and may move less than asked, so only left has to be
        // counted down here.
        const ssize_t n = ::sendfile(to, from, &position, static_cast<std::size_t>(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_system(errno));
        }
        if (n == 0) return fail("unexpected end of the ELF file");
        left -= static_cast<std::uint64_t>(n);
    }
    return {};
}

Result<std::optional<ElfSection>> find_elf_section(int fd, std::string_view name) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail(Error::from_system(errno));
    const auto file_size = static_cast<std::uint64_t>(st.st_size);

    Elf64_Ehdr header{};
    if (file_size < sizeof header) return fail("not an ELF file");
    RURURAV_TRY(read_exact_at(fd, 0, &header, sizeof header));
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return fail("not an ELF file");
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB) {
        return fail("not a 64-bit little-endian ELF file");
    }
    if (header.e_shentsize != sizeof(Elf64_Shdr)) return fail("malformed ELF section table");
    if (header.e_shnum == 0) return std::optional<ElfSection>{};
    if (header.e_shstrndx == SHN_UNDEF || header.e_shstrndx >= header.e_shnum) {
        return fail("malformed ELF section table");
    }
    // At most 65535 * 64 = 4194240 bytes, so the count in the header cannot force a huge
    // allocation.
    const std::uint64_t table_size = std::uint64_t{header.e_shnum} * sizeof(Elf64_Shdr);
    if (!within(header.e_shoff, table_size, file_size)) return fail("malformed ELF section table");
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    RURURAV_TRY(read_exact_at(fd, header.e_shoff, sections.data(), table_size));

    const Elf64_Shdr& names = sections[header.e_shstrndx];
    if (names.sh_type != SHT_STRTAB || !within(names.sh_offset, names.sh_size, file_size)) {
        return fail("malformed ELF section names");
    }
    std::string name_table(names.sh_size, '\0');
    RURURAV_TRY(read_exact_at(fd, names.sh_offset, name_table.data(), name_table.size()));

    for (const Elf64_Shdr& section : sections) {
        if (section.sh_name >= name_table.size()) continue;
        // The string's own terminator ends the last name even when the table in the file lacks its
        // final NUL.
        if (std::string_view(name_table.c_str() + section.sh_name) != name) continue;
        // Answered before the range test: such a section takes no room in the file, so its size
        // may rightly reach past the end.
        if (section.sh_type == SHT_NOBITS) {
            return std::optional<ElfSection>(ElfSection{section.sh_offset, section.sh_size, false});
        }
        if (!within(section.sh_offset, section.sh_size, file_size)) {
            return fail("the ELF section " + std::string(name) + " lies outside the file");
        }
        return std::optional<ElfSection>(ElfSection{section.sh_offset, section.sh_size, true});
    }
    return std::optional<ElfSection>{};
}

}  // namespace rururav
