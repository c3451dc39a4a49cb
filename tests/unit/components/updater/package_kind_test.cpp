/*
 * Checks package kind detection at three levels: the fixed-size record decoded from a string, the
 * record found in an ELF file, and the kind a running program reports about itself. A marking
 * script run as a child process ties them together: it writes a kind into a copy of a probe
 * program, then the copy is both run and read as a file. Each test that touches files works in its
 * own temporary directory, so the built probe stays unmarked for the others.
 */
#include "components/updater/package_kind.hpp"

#include <elf.h>

#include <cstring>

#include <gtest/gtest.h>

#include "update_test_support.hpp"

namespace rururav::updater {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_program;
using testing::TempDir;
using testing::write_file;

// Pads with NUL bytes up to the full record size, so a case built here can fail for its magic or
// name but not for its length.
std::string record(std::string_view magic, std::string_view name) {
    std::string bytes(magic);
    bytes += name;
    bytes.resize(kPackageKindRecordSize, '\0');
    return bytes;
}

// Names must match whole and in lower case: "DEB" and "debx" give no kind. Bytes after the
// terminating NUL count too, so "deb\0rpm" is refused, and so are a record with no NUL at all and
// one cut short.
TEST(PackageKind, NamesAndRecords) {
    EXPECT_EQ(package_kind_name(std::nullopt), "unknown");
    struct Case {
        std::string bytes;
        std::optional<PackageKind> kind;
    };
    const Case cases[] = {
        {record(kPackageKindMagic, "deb"), PackageKind::Deb},
        {record(kPackageKindMagic, "rpm"), PackageKind::Rpm},
        {record(kPackageKindMagic, "appimage"), PackageKind::AppImage},
        {record(kPackageKindMagic, "msi"), PackageKind::Msi},
        {record(kPackageKindMagic, "nsis"), PackageKind::Nsis},
        {record(kPackageKindMagic, "app"), PackageKind::App},
        {record(kPackageKindMagic, ""), std::nullopt},
        {record(kPackageKindMagic, "DEB"), std::nullopt},
        {record(kPackageKindMagic, "debx"), std::nullopt},
        {record(kPackageKindMagic, "unknown"), std::nullopt},
        {record("rururav-package-kind;", "deb"), std::nullopt},
        {record(kPackageKindMagic, std::string("deb\0rpm", 7)), std::nullopt},
        {std::string(kPackageKindMagic) +
             std::string(kPackageKindRecordSize - kPackageKindMagic.size(), 'a'),
         std::nullopt},
        {std::string(kPackageKindMagic.substr(0, 5)), std::nullopt},
        {std::string(), std::nullopt},
    };
    for (const auto& c : cases) {
        // c_str() ends the printed text at the first NUL, so a failing "deb\0rpm" case shows up as
        // plain "deb".
        EXPECT_EQ(decode_package_kind(c.bytes), c.kind) << c.bytes.c_str();
        if (c.kind) {
            EXPECT_EQ(package_kind_from_name(package_kind_name(c.kind)), c.kind);
        }
    }
}

TEST(PackageKind, UnmarkedBuildHasNoKind) {
    EXPECT_EQ(current_package_kind(), std::nullopt);
    // The result has two layers: an outer failure means the file could not be read as an ELF
    // executable, while success holding nullopt means it was read and carries no kind.
    auto own = read_package_kind("/proc/self/exe");
    ASSERT_TRUE(own) << own.error().message;
    EXPECT_EQ(*own, std::nullopt);
    EXPECT_EQ(run_program({RURURAV_KIND_PROBE}).output, "unknown unknown\n");
}

// The packaging script marks a copy; the copy then reads its own kind as the updater does, and the
// file reader agrees. Marking again replaces the kind.
TEST(PackageKind, MarkedCopiesReportTheirKind) {
    TempDir dir;
    for (const char* kind : {"deb", "rpm", "appimage"}) {
        const fs::path copy = dir.path() / (std::string("probe-") + kind);
        fs::copy_file(RURURAV_KIND_PROBE, copy);
        const auto mark = run_program({RURURAV_MARK_SCRIPT, copy.string(), kind});
        ASSERT_EQ(mark.exit_status, 0) << mark.output;
        EXPECT_EQ(run_program({copy.string()}).output, std::string(kind) + " " + kind + "\n");
        auto read = read_package_kind(copy);
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(package_kind_name(*read), kind);
    }
    // Reuses the copy the loop left marked as rpm, so this run has to overwrite an existing kind.
    const fs::path twice = dir.path() / "probe-rpm";
    ASSERT_EQ(run_program({RURURAV_MARK_SCRIPT, twice.string(), "deb"}).exit_status, 0);
    EXPECT_EQ(run_program({twice.string()}).output, "deb deb\n");
}

TEST(PackageKind, MarkScriptRefusesBadInput) {
    TempDir dir;
    const fs::path copy = dir.path() / "probe";
    fs::copy_file(RURURAV_KIND_PROBE, copy);
    const std::string before = read_file(copy);

    // The decoder knows "msi", but the script does not accept it. Status 2 stands for bad
    // arguments, and the file must keep its bytes; status 1, further down, is for a file that
    // cannot be marked.
    const auto unknown = run_program({RURURAV_MARK_SCRIPT, copy.string(), "msi"});
    EXPECT_EQ(unknown.exit_status, 2);
    EXPECT_NE(unknown.output.find("unknown package kind 'msi'"), std::string::npos)
        << unknown.output;
    EXPECT_EQ(read_file(copy), before);

    const auto usage = run_program({RURURAV_MARK_SCRIPT, copy.string()});
    EXPECT_EQ(usage.exit_status, 2);

    // An executable built without the updater has no section to rewrite.
    const fs::path other = dir.path() / "other";
    fs::copy_file("/bin/true", other);
    const auto unmarkable = run_program({RURURAV_MARK_SCRIPT, other.string(), "deb"});
    EXPECT_EQ(unmarkable.exit_status, 1);
    EXPECT_NE(unmarkable.output.find("has no .rururav_bundle section"), std::string::npos)
        << unmarkable.output;
    // A missing section is not a read error: the file is valid ELF, so the answer is success
    // without a kind.
    auto read = read_package_kind(other);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, std::nullopt);
}

TEST(PackageKind, FileReaderRefusesWhatIsNotAnElfExecutable) {
    TempDir dir;
    const std::string probe = read_file(RURURAV_KIND_PROBE);
    // The memcpy calls below copy a whole header out of the probe, so it must be at least that
    // long.
    ASSERT_GT(probe.size(), sizeof(Elf64_Ehdr));

    auto missing = read_package_kind(dir.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

    struct Case {
        const char* name;
        std::string content;
        const char* error;
    };
    std::string bad_table = probe;
    Elf64_Ehdr header{};
    std::memcpy(&header, bad_table.data(), sizeof header);
    // Leaves 10 bytes from the table's start to the end of the file, less than one 64-byte section
    // header.
    header.e_shoff = bad_table.size() - 10;
    std::memcpy(bad_table.data(), &header, sizeof header);
    std::string bad_names = probe;
    // Reloads the header from the intact copy, which drops the e_shoff change and leaves one
    // defect per case.
    std::memcpy(&header, bad_names.data(), sizeof header);
    // Valid section indexes run from 0 to e_shnum - 1, so this one is just past the end.
    header.e_shstrndx = header.e_shnum;
    std::memcpy(bad_names.data(), &header, sizeof header);
    std::string elf32 = probe;
    elf32[EI_CLASS] = ELFCLASS32;

    // "header-only" has the ELF magic but is shorter than the 64-byte header, hence the same text
    // as for non-ELF input. "truncated" keeps the header, whose table offset then points past the
    // cut.
    const Case cases[] = {
        {"empty", "", "not an ELF file"},
        {"text", std::string(200, 'x'), "not an ELF file"},
        {"header-only", probe.substr(0, 20), "not an ELF file"},
        {"truncated", probe.substr(0, 4096), "malformed ELF section table"},
        {"bad-table", bad_table, "malformed ELF section table"},
        {"bad-names", bad_names, "malformed ELF section table"},
        {"elf32", elf32, "not a 64-bit little-endian ELF file"},
    };
    for (const auto& c : cases) {
        write_file(dir.path() / c.name, c.content);
        auto read = read_package_kind(dir.path() / c.name);
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error().message, c.error) << c.name;
    }
}

}  // namespace
}  // namespace rururav::updater
