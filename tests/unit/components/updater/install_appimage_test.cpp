// AppImage replacement on real files: the raw file, gzip-compressed tar archives made with the
// real tar, and archives built to escape the AppImage's path.

#include <sys/resource.h>
#include <sys/stat.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "components/updater/appimage.hpp"
#include "components/updater/install.hpp"
#include "install_test_support.hpp"

namespace rururav::updater::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::string_view kOldContent = "\x7f" "ELF old AppImage 1.3.2";
constexpr mode_t kOldMode = 0751;

unsigned mode_of(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

class InstallAppImage : public ::testing::Test {
protected:
    InstallAppImage() {
        for (const auto& dir : {m_tmp, m_cache, m_app, m_staging}) fs::create_directories(dir);
        write_file(m_appimage, kOldContent);
        fs::permissions(m_appimage, static_cast<fs::perms>(kOldMode));
    }

    // A gzip-compressed tar archive of the given names under m_staging, made by the real tar.
    [[nodiscard]] std::string make_tar_gz(const std::vector<std::string>& names,
                                          bool keep_dot_dot = false) const {
        const fs::path archive = m_root / "package.tar.gz";
        std::vector<std::string> argv = {"tar", "czf", archive.string()};
        if (keep_dot_dot) argv.push_back("-P");
        argv.insert(argv.end(), {"-C", m_staging.string()});
        argv.insert(argv.end(), names.begin(), names.end());
        EXPECT_EQ(run_tool(argv), 0);
        return read_file(archive);
    }

    void stage(const std::string& name, std::string_view content, mode_t mode = 0644) const {
        const fs::path path = m_staging / name;
        fs::create_directories(path.parent_path());
        write_file(path, content);
        fs::permissions(path, static_cast<fs::perms>(mode));
    }

    // The old AppImage is in place, untouched, and no private directory is left behind.
    void expect_old_appimage_kept() const {
        EXPECT_EQ(read_file(m_appimage), kOldContent);
        EXPECT_EQ(mode_of(m_appimage), kOldMode);
        EXPECT_THAT(list_tree(m_app), ::testing::ElementsAre("Rururav.AppImage"));
        EXPECT_THAT(list_tree(m_tmp), IsEmpty());
    }

    TempDir m_root;
    fs::path m_tmp = m_root / "tmp";
    fs::path m_cache = m_root / "cache";
    fs::path m_app = m_root / "app";
    fs::path m_staging = m_root / "staging";
    fs::path m_appimage = m_app / "Rururav.AppImage";
    ScopedEnv m_tmpdir{"TMPDIR", m_tmp.string()};
    ScopedEnv m_xdg_cache{"XDG_CACHE_HOME", m_cache.string()};
};

TEST_F(InstallAppImage, RawFileReplacesTheAppImageAndKeepsItsMode) {
    for (const char* kind : {"appimage", "unknown", ""}) {
        SCOPED_TRACE(kind);
        const std::string content = program_file(m_root.path(), "1.3.3", kind);
        auto installed =
            install_update(to_bytes(content), InstallTarget{kind, m_appimage, "1.3.3"});
        ASSERT_TRUE(installed) << installed.error().message;
        EXPECT_EQ(read_file(m_appimage), content);
        EXPECT_EQ(mode_of(m_appimage), kOldMode);
        EXPECT_THAT(list_tree(m_app), ::testing::ElementsAre("Rururav.AppImage"));
        EXPECT_THAT(list_tree(m_tmp), IsEmpty());
    }
}

// The version the new program file declares must be the offered release's; otherwise it never
// takes the running program's place.
TEST_F(InstallAppImage, ProgramFileMustDeclareTheOfferedRelease) {
    struct Case {
        std::string name;
        std::string package;
        std::string error;
    };
    const std::string not_installed = "; it was not installed";
    const std::vector<Case> cases = {
        {"an older release's program", program_file(m_root.path(), "1.3.2", ""),
         "the program file is version 1.3.2, not the offered release 1.3.3" + not_installed},
        {"a newer release's program", program_file(m_root.path(), "1.4.0", ""),
         "the program file is version 1.4.0, not the offered release 1.3.3" + not_installed},
        {"a program without a version record", read_file("/bin/true"),
         "the program file is version (none), not the offered release 1.3.3" + not_installed},
        {"not a program at all", "#!/bin/sh\necho 1.3.3\n",
         "cannot read the version of the program file: not an ELF file"},
    };
    for (const char* kind : {"appimage", "unknown"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(kind) + ": " + c.name);
            auto installed =
                install_update(to_bytes(c.package), InstallTarget{kind, m_appimage, "1.3.3"});
            ASSERT_FALSE(installed);
            EXPECT_EQ(installed.error().message, c.error);
            expect_old_appimage_kept();
        }
    }
    // The check also covers a program unpacked from an archive.
    stage("Rururav.AppImage", program_file(m_root.path(), "1.3.2", ""), 0755);
    auto unpacked = install_update(to_bytes(make_tar_gz({"Rururav.AppImage"})),
                                   InstallTarget{"appimage", m_appimage, "1.3.3"});
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error().message, cases[0].error);
    expect_old_appimage_kept();
}

// Until the new file is complete and accepted, the old AppImage stays at its path, untouched; the
// new one then takes the path in one rename. A launch at any moment finds a whole program.
TEST_F(InstallAppImage, ThePathAlwaysHoldsAWholeProgram) {
    const std::string next = "\x7f" "ELF new AppImage" + std::string(300000, 'n');
    struct stat checked{};
    auto installed = install_appimage(to_bytes(next), m_appimage, kMaxUnpackedAppImageBytes,
                                      [&](const fs::path& file) -> Status {
                                          EXPECT_EQ(read_file(m_appimage), kOldContent);
                                          EXPECT_EQ(mode_of(m_appimage), kOldMode);
                                          EXPECT_EQ(read_file(file), next);
                                          EXPECT_EQ(::stat(file.c_str(), &checked), 0);
                                          return {};
                                      });
    ASSERT_TRUE(installed) << installed.error().message;
    struct stat now{};
    ASSERT_EQ(::stat(m_appimage.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, checked.st_ino) << "the checked file itself took the path";
    EXPECT_EQ(read_file(m_appimage), next);
    EXPECT_EQ(mode_of(m_appimage), kOldMode);
    EXPECT_THAT(list_tree(m_tmp), IsEmpty());
}

TEST_F(InstallAppImage, ArchiveEntryInASubdirectoryIsUnpacked) {
    const std::string next = "\x7f" "ELF unpacked AppImage" + std::string(200000, 'u');
    stage("release/README", "notes");
    stage("release/AppImage.txt", "not this one");
    stage("release/bin/.AppImage", "nor this one");
    stage("release/bin/Rururav_1.3.3_amd64.AppImage", next, 0755);
    stage("release/bin/Later.AppImage", "only the first counts", 0755);
    const std::string archive = make_tar_gz(
        {"release/README", "release/AppImage.txt", "release/bin/.AppImage",
         "release/bin/Rururav_1.3.3_amd64.AppImage", "release/bin/Later.AppImage"});

    auto installed = install_appimage(to_bytes(archive), m_appimage);
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(read_file(m_appimage), next);
    EXPECT_EQ(mode_of(m_appimage), 0755U);
    EXPECT_THAT(list_tree(m_app), ::testing::ElementsAre("Rururav.AppImage"));
    EXPECT_THAT(list_tree(m_tmp), IsEmpty());
}

TEST_F(InstallAppImage, FailuresPutTheOldAppImageBack) {
    stage("release/README", "notes");
    stage("release/rururav.appimage", "wrong case");
    const std::string without_appimage = make_tar_gz({"release"});
    std::string corrupt = without_appimage;
    corrupt.resize(corrupt.size() / 2);
    std::string garbage = "\x1f\x8b\x08" + std::string(64, '\x55');

    struct Case {
        std::string name;
        std::string package;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"archive without an AppImage", without_appimage,
         "binary for the current target not found in the archive"},
        {"archive cut in half", corrupt, "failed to read the archive"},
        {"gzip signature then garbage", garbage, "failed to read the archive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto installed = install_appimage(to_bytes(c.package), m_appimage);
        ASSERT_FALSE(installed);
        EXPECT_THAT(installed.error().message, HasSubstr(c.text));
        expect_old_appimage_kept();
    }
}

// Entry names decide nothing about where data goes: a ../ entry's data lands at the AppImage's
// path and nowhere else, and a link is never taken for the AppImage.
TEST_F(InstallAppImage, HostileArchivesWriteNothingOutsideTheAppImagePath) {
    const fs::path outside = m_root / "outside.txt";
    write_file(outside, "outside, untouched");
    fs::create_directories(m_staging / "inner");

    // A ../ entry that a naive unpacker would write beside the staging area, then a ../ entry
    // named like an AppImage: the latter is used, but its data only goes to the AppImage's path.
    fs::create_directories(m_root / "escape-dir");
    write_file(m_root / "escape-dir" / "planted.txt", "planted");
    stage("escape.AppImage", "data from ../escape.AppImage", 0755);
    const std::string dot_dot =
        make_tar_gz({"../escape-dir/planted.txt", "inner/../escape.AppImage"}, true);
    fs::remove_all(m_root / "escape-dir");
    fs::remove(m_staging / "escape.AppImage");

    // A symlink named like an AppImage, pointing outside.
    fs::create_symlink(outside, m_staging / "link.AppImage");
    stage("real.AppImage", "the real one", 0755);
    const std::string symlink = make_tar_gz({"link.AppImage", "real.AppImage"});
    fs::remove(m_staging / "link.AppImage");
    fs::remove(m_staging / "real.AppImage");

    // A hard link: the second name of the same file is stored as a link entry.
    stage("payload", "hard-linked data", 0755);
    fs::create_hard_link(m_staging / "payload", m_staging / "hard.AppImage");
    const std::string hardlink = make_tar_gz({"payload", "hard.AppImage"});

    auto installed = install_appimage(to_bytes(dot_dot), m_appimage);
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(read_file(m_appimage), "data from ../escape.AppImage");
    EXPECT_EQ(read_file(outside), "outside, untouched");
    EXPECT_FALSE(fs::exists(m_root / "escape.AppImage"));
    EXPECT_FALSE(fs::exists(m_app.parent_path() / "escape.AppImage"));
    EXPECT_THAT(list_tree(m_app), ::testing::ElementsAre("Rururav.AppImage"));

    write_file(m_appimage, kOldContent);
    fs::permissions(m_appimage, static_cast<fs::perms>(kOldMode));
    for (const auto& [name, archive] :
         {std::pair{"symlink", symlink}, std::pair{"hard link", hardlink}}) {
        SCOPED_TRACE(name);
        auto refused = install_appimage(to_bytes(archive), m_appimage);
        ASSERT_FALSE(refused);
        EXPECT_THAT(refused.error().message, HasSubstr("is a link or a directory"));
        expect_old_appimage_kept();
        EXPECT_EQ(read_file(outside), "outside, untouched");
    }
    // Outside the staging area only the fixture's own files exist: no entry reached the disk.
    for (const auto& name : list_tree(m_root.path())) {
        if (name.starts_with("staging")) continue;
        for (const char* entry : {"escape", "link", "hard", "real", "payload"}) {
            EXPECT_THAT(name, ::testing::Not(HasSubstr(entry)));
        }
    }
    EXPECT_FALSE(fs::exists(fs::current_path() / "escape.AppImage"));
    EXPECT_FALSE(fs::exists(fs::current_path().parent_path() / "escape.AppImage"));
    EXPECT_FALSE(fs::is_symlink(m_appimage));
}

// One ustar header block for an entry of the given size and type.
std::string ustar_header(std::string_view name, std::string_view octal_size, char type) {
    std::array<char, 512> header{};
    auto put = [&](std::size_t offset, std::string_view text) {
        std::memcpy(header.data() + offset, text.data(), text.size());
    };
    put(0, name);
    put(100, "0000755");
    put(108, "0000000");
    put(116, "0000000");
    put(124, octal_size);
    put(136, "00000000000");
    put(148, "        ");
    header[156] = type;
    put(257, "ustar");
    put(263, "00");
    unsigned sum = 0;
    for (char c : header) sum += static_cast<unsigned char>(c);
    char checksum[8];
    std::snprintf(checksum, sizeof checksum, "%06o", sum);
    put(148, std::string_view(checksum, 7));
    return std::string(header.data(), header.size());
}

// The real gzip's compressed form of content, as one gzip member.
std::string gzip_member(const fs::path& dir, std::string_view content) {
    write_file(dir / "member", content);
    EXPECT_EQ(run_tool({"gzip", "-9", "-n", "-c", (dir / "member").string()}, dir / "member.gz"),
              0);
    return read_file(dir / "member.gz");
}

// A ustar header declaring a size far beyond the limit, followed by a little data only, then
// compressed by the real gzip: refused from its header, before anything is written.
std::string huge_entry_archive(const fs::path& dir) {
    std::string tar = ustar_header("big.AppImage", "30000000000", '0');  // 3 GiB in octal
    tar += std::string(4096, 'b');
    return gzip_member(dir, tar);
}

// A real gzip bomb of a few megabytes: the headers, then 3 GiB of zeros as one gzip member per
// MiB (concatenated members read as one stream), then the end-of-archive blocks.
std::string zero_bomb(const fs::path& dir, std::string_view headers) {
    std::string archive = gzip_member(dir, headers);
    const std::string mebibyte_of_zeros = gzip_member(dir, std::string(std::size_t{1} << 20, '\0'));
    for (int i = 0; i < 3 * 1024; ++i) archive += mebibyte_of_zeros;
    archive += gzip_member(dir, std::string(1024, '\0'));
    return archive;
}

// Files written while alive may not grow beyond limit bytes; a write past it fails with EFBIG
// instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit) {
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        m_old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered{limit, m_old.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_old_handler);
    }

private:
    rlimit m_old{};
    void (*m_old_handler)(int) = SIG_DFL;
};

TEST_F(InstallAppImage, UnpackedSizeIsBounded) {
    // The pax record "size" overrides the ustar header's own (small) size field.
    const std::string pax_size = "19 size=3221225472\n";
    const std::string pax_headers = ustar_header("PaxHeaders/big.AppImage", "00000000023", 'x') +
                                    pax_size + std::string(512 - pax_size.size(), '\0') +
                                    ustar_header("big.AppImage", "00000010000", '0');
    struct Case {
        std::string name;
        std::string archive;
    };
    const std::vector<Case> bombs = {
        {"header declares 3 GiB, little data follows", huge_entry_archive(m_root.path())},
        {"3 GiB of zeros in a few megabytes",
         zero_bomb(m_root.path(), ustar_header("big.AppImage", "30000000000", '0'))},
        {"pax size of 3 GiB over a small ustar size, zeros follow",
         zero_bomb(m_root.path(), pax_headers)},
    };
    for (const auto& c : bombs) {
        SCOPED_TRACE(c.name);
        EXPECT_LT(c.archive.size(), std::size_t{8} << 20);
        Status huge;
        {
            // The refusal comes before the data: not even 64 MiB of it may reach the disk.
            FileSizeLimit limit(std::size_t{64} << 20);
            huge = install_appimage(to_bytes(c.archive), m_appimage);
        }
        ASSERT_FALSE(huge);
        EXPECT_THAT(huge.error().message, HasSubstr("is larger than 2147483648 bytes"));
        expect_old_appimage_kept();
    }

    stage("big.AppImage", std::string(8192, 'x'), 0755);
    const std::string archive = make_tar_gz({"big.AppImage"});
    auto capped = install_appimage(to_bytes(archive), m_appimage, 4096);
    ASSERT_FALSE(capped);
    EXPECT_THAT(capped.error().message, HasSubstr("is larger than 4096 bytes"));
    expect_old_appimage_kept();

    auto fits = install_appimage(to_bytes(archive), m_appimage, 8192);
    ASSERT_TRUE(fits) << fits.error().message;
    EXPECT_EQ(read_file(m_appimage), std::string(8192, 'x'));
}

TEST_F(InstallAppImage, PrivateDirectoryMustShareTheAppImagesDevice) {
    struct stat here{};
    struct stat shm{};
    if (::stat(m_app.c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
        here.st_dev == shm.st_dev || ::access("/dev/shm", W_OK) != 0) {
        GTEST_SKIP() << "needs /dev/shm on another file system";
    }
    std::string pattern = "/dev/shm/rururav-install-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path other_device = pattern;
    ScopedEnv tmpdir("TMPDIR", other_device.string());
    auto installed = install_appimage(to_bytes("new"), m_appimage);
    EXPECT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(read_file(m_appimage), "new");
    EXPECT_THAT(list_tree(other_device), IsEmpty());
    EXPECT_THAT(list_tree(m_cache), IsEmpty());
    fs::remove_all(other_device);
}

// A place that cannot take the private directory is passed over for the next one, in the order
// every temporary place of the program is tried: TMPDIR, the cache directory, then the AppImage's
// own directory.
TEST_F(InstallAppImage, EveryPlaceIsTriedInTurn) {
    const fs::path regular_file = m_root / "not-a-directory";
    write_file(regular_file, "x");
    const fs::path open_to_all = m_root / "open-to-all";
    fs::create_directory(open_to_all);
    fs::permissions(open_to_all, fs::perms::all);
    struct Case {
        std::string name;
        fs::path tmpdir;
        fs::path cache;
        fs::path expected_parent;
    };
    const std::vector<Case> cases = {
        {"TMPDIR removed after start: cache directory", m_root / "removed", m_cache, m_cache},
        {"TMPDIR is a file: cache directory", regular_file, m_cache, m_cache},
        {"TMPDIR writable by all: cache directory", open_to_all, m_cache, m_cache},
        {"TMPDIR and cache unusable: the AppImage's directory", regular_file,
         m_root / "removed", m_app},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(m_appimage, kOldContent);
        ScopedEnv tmpdir("TMPDIR", c.tmpdir.string());
        ScopedEnv cache("XDG_CACHE_HOME", c.cache.string());
        fs::path written_in;
        auto installed = install_appimage(to_bytes("new"), m_appimage, kMaxUnpackedAppImageBytes,
                                          [&](const fs::path& next) -> Status {
                                              written_in = next.parent_path().parent_path();
                                              return {};
                                          });
        ASSERT_TRUE(installed) << installed.error().message;
        EXPECT_EQ(read_file(m_appimage), "new");
        EXPECT_EQ(written_in, c.expected_parent);
        EXPECT_THAT(list_tree(m_cache), IsEmpty());
        EXPECT_THAT(list_tree(m_app), ::testing::ElementsAre("Rururav.AppImage"));
    }
}

// The new program's bytes are on the disk before its name takes the AppImage's place: each rename
// of the new file comes after an fsync of it. Seen by the real strace on a run of the test above.
TEST_F(InstallAppImage, TheNewFileIsSyncedBeforeItIsRenamed) {
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/strace";
    const fs::path trace = m_root / "trace";
    const std::string command =
        "/usr/bin/strace -f -qq -y -e trace=fsync,fdatasync,rename,renameat,renameat2 -o " +
        trace.string() + " /proc/" + std::to_string(::getpid()) +
        "/exe --gtest_filter=InstallAppImage.RawFileReplacesTheAppImageAndKeepsItsMode"
        " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    if (!fs::exists(trace) || fs::file_size(trace) == 0)
        GTEST_SKIP() << "strace could not trace here (status " << status << ")";
    ASSERT_EQ(status, 0);
    std::istringstream lines(read_file(trace));
    int renames = 0;
    bool synced = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("next_app.AppImage") == std::string::npos) continue;
        if (line.find("fsync(") != std::string::npos) synced = true;  // fdatasync( too
        if (line.find("rename") != std::string::npos) {
            EXPECT_TRUE(synced) << "renamed before it was synced: " << line;
            synced = false;
            ++renames;
        }
    }
    EXPECT_EQ(renames, 3);
}

TEST_F(InstallAppImage, FileSystemFailuresCarryTheSystemText) {
    auto missing = install_appimage(to_bytes("new"), m_app / "Missing.AppImage");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
    EXPECT_THAT(list_tree(m_tmp), IsEmpty());
}

}  // namespace
}  // namespace rururav::updater::test
