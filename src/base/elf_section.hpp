#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace rururav {

// Where a named section's bytes lie in an ELF file.
struct ElfSection {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    // False for a section that takes no room in the file (SHT_NOBITS, such as .bss).
    bool has_bytes = true;
};

// Finds the section called `name` in the 64-bit little-endian ELF file open on fd, by its section
// header table. An ELF file without that section gives no value; a file that cannot be read, is
// not such an ELF file, or whose tables or section lie outside the file is an error.
[[nodiscard]] Result<std::optional<ElfSection>> find_elf_section(int fd, std::string_view name);

// Copies a section's bytes from the ELF file open on from to the current position of to.
[[nodiscard]] Status copy_elf_section(int from, const ElfSection& section, int to);

// Reads exactly size bytes at offset, or fails ("unexpected end of the ELF file" when short).
[[nodiscard]] Status read_exact_at(int fd, std::uint64_t offset, void* out, std::size_t size);

}  // namespace rururav
