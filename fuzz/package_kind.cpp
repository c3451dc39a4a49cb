// The package-kind mark and the program version record: the record decoder over any bytes, and
// the ELF readers over any file content (written to a private temporary file, rewritten for each
// input).
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/unique_fd.hpp"
#include "components/updater/package_kind.hpp"
#include "components/updater/program_version.hpp"
#include "fuzz_support.hpp"

using rururav::fuzz::require;
namespace updater = rururav::updater;

namespace {

// Set once at start-up and reused by every input; its parent is the temporary directory that is
// deleted at exit.
std::filesystem::path g_file;

void remove_work_dir() {
    // The error_code overload keeps a failed deletion from throwing out of an exit handler, which
    // would terminate the process.
    std::error_code ignored;
    std::filesystem::remove_all(g_file.parent_path(), ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string dir =
        (std::filesystem::temp_directory_path() / "fuzz-package-kind-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so dir must be writable and holds the real
    // directory name only after this call.
    require(::mkdtemp(dir.data()) != nullptr, "a temporary directory");
    g_file = std::filesystem::path(dir) / "executable";
    std::atexit(remove_work_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = rururav::fuzz::as_text(data, size);
    const auto kind = updater::decode_package_kind(std::span(bytes.data(), bytes.size()));
    if (kind) {
        std::string expected(updater::kPackageKindMagic);
        expected += updater::package_kind_name(kind);
        // The strict size comparison demands at least one NUL after the name; bytes that end right
        // at the name must not decode.
        require(bytes.size() > expected.size() && bytes.starts_with(expected) &&
                    bytes.substr(expected.size()).find_first_not_of('\0') == std::string::npos,
                "a kind is decoded only from magic, name and NUL padding");
    }

    {
        // The inner scope closes the descriptor before the readers open the file by path. O_TRUNC
        // matters when a short input follows a longer one, whose tail would otherwise remain.
        rururav::UniqueFd fd(
            ::open(g_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        require(static_cast<bool>(fd), "the work file opens");
        require(::write(fd.get(), data, size) == static_cast<ssize_t>(size),
                "the work file is written");
    }
    auto read = updater::read_package_kind(g_file);
    // Arbitrary bytes may give an error or no kind at all; both are accepted, and only a kind that
    // was found is checked.
    if (read && *read) {
        require(updater::package_kind_from_name(updater::package_kind_name(*read)) == *read,
                "a read kind has a name");
    }
    auto version = updater::read_program_version(g_file);
    if (version && *version) {
        // The explicit length 2 keeps the NUL in the search set; built from the literal alone, the
        // view would end before it and hold just the space.
        require(!(*version)->empty() && (*version)->size() < 256 &&
                    (*version)->find_first_of(std::string_view(" \0", 2)) == std::string::npos,
                "a read version is a short word");
    }
    return 0;
}
