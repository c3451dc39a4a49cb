// A file carried in an ELF section, unpacked into a private directory that goes with its owner.

#include "shell/unpacked_section.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;
using rururav::shell::first_executable_directory;
using rururav::shell::unpack_section;
using rururav::shell::UnpackedSection;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A process id that surely no longer runs: that of a child that has been waited for.
pid_t ended_pid() {
    const pid_t child = ::fork();
    // _exit ends the child without running exit handlers or flushing stdio buffers copied from the
    // parent, so test output is not written twice.
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// Gives each test its own root directory holding an empty parent for unpacking and an executable
// that carries payload in its .carried section. TearDown also runs after a failed ASSERT in a test
// body, so the tree is removed either way.
class UnpackedSectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/unpacked-section-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        parent = root / "runtime";
        fs::create_directory(parent);
        // A real ELF file (this test program) with the payload added by the real objcopy.
        payload = std::string(
                      "\x7f"
                      "ELF module bytes\0 with a zero inside",
                      37) +
                  std::string(70000, 'x');
        // The explicit length 37 keeps the zero byte inside the text, which a plain C string would
        // end at. With the 70000 filler bytes the payload has 70037 bytes, so a reader that stops
        // at a zero is caught.
        write_file(root / "payload", payload);
        executable = root / "program";
        // The path uses this process's id because /proc/self/exe, opened by objcopy, would name
        // objcopy itself.
        const std::string command =
            "objcopy --add-section .carried=" + (root / "payload").string() + " /proc/" +
            std::to_string(::getpid()) + "/exe " + executable.string();
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path root, parent, executable;
    std::string payload;
};

TEST_F(UnpackedSectionTest, TheSectionIsWrittenIntoAPrivateDirectoryThatGoesWithItsOwner) {
    fs::path directory;
    {
        auto unpacked = unpack_section(executable, ".carried", parent, "carried-", "module.so");
        ASSERT_TRUE(unpacked) << unpacked.error().message;
        directory = unpacked->directory();
        EXPECT_EQ(directory.parent_path(), parent);
        // The directory name is the prefix, the id of the process that unpacked, a dash and a
        // further suffix. The id is what lets a later run tell whether the owner still lives.
        EXPECT_TRUE(directory.filename().string().starts_with("carried-" +
                                                              std::to_string(::getpid()) + "-"));
        EXPECT_EQ(unpacked->file(), directory / "module.so");
        EXPECT_EQ(read_file(unpacked->file()), payload);
        struct stat st{};
        ASSERT_EQ(::stat(directory.c_str(), &st), 0);
        // The mask drops the file type bits but keeps setuid, setgid and sticky, so the comparison
        // covers the whole mode: the directory is open to its owner alone.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        ASSERT_EQ(::stat(unpacked->file().c_str(), &st), 0);
        // The owner may read and execute the unpacked file, but the mode gives nobody write
        // permission.
        EXPECT_EQ(st.st_mode & 07777, 0500u);

        // Moved, the directory stays with the new owner only.
        UnpackedSection moved = std::move(*unpacked);
        // Calling remove on the moved-from object must leave the directory alone. It goes when
        // moved is destroyed at the end of the block, which the checks below confirm.
        unpacked->remove();
        EXPECT_TRUE(fs::exists(moved.file()));
    }
    EXPECT_FALSE(fs::exists(directory));
    EXPECT_TRUE(fs::is_empty(parent));
}

// Each case fails at a different stage: opening the file, recognising it as ELF, and finding the
// section. The parent must be empty after each one, so a failed call leaves no directory behind.
TEST_F(UnpackedSectionTest, AFileWithoutTheSectionIsAnErrorThatNamesItAndLeavesNothing) {
    struct Case {
        const char* what;
        fs::path file;
        const char* expected;
    };
    write_file(root / "text", "not an executable");
    for (const Case& c : {Case{"no such section", executable, "carries no .absent section"},
                          Case{"not an ELF file", root / "text", "not an ELF file"},
                          Case{"missing file", root / "nowhere", "cannot open"}}) {
        SCOPED_TRACE(c.what);
        auto unpacked = unpack_section(c.file, ".absent", parent, "carried-", "module.so");
        ASSERT_FALSE(unpacked);
        EXPECT_NE(unpacked.error().message.find(c.expected), std::string::npos)
            << unpacked.error().message;
        EXPECT_TRUE(fs::is_empty(parent));
    }
}

// Unpacking also sweeps the parent directory. An entry is removed only when it has the same prefix
// and its process id belongs to no running process.
TEST_F(UnpackedSectionTest, DirectoriesLeftByEndedProcessesAreRemovedOthersKept) {
    const std::string gone = std::to_string(ended_pid());
    const fs::path left_over = parent / ("carried-" + gone + "-abcdef");
    // The parent of this test process stands for an owner that is still running.
    const fs::path running = parent / ("carried-" + std::to_string(::getppid()) + "-abcdef");
    const fs::path other_program = parent / ("other-" + gone + "-abcdef");
    // The text after the prefix is "x1", which is not a number, so no owner can be derived and the
    // directory stays.
    const fs::path not_a_pid = parent / "carried-x1-abcdef";
    for (const auto& dir : {left_over, running, other_program, not_a_pid}) {
        fs::create_directory(dir);
        write_file(dir / "module.so", "old");
    }
    auto unpacked = unpack_section(executable, ".carried", parent, "carried-", "module.so");
    ASSERT_TRUE(unpacked) << unpacked.error().message;
    EXPECT_FALSE(fs::exists(left_over));
    EXPECT_TRUE(fs::exists(running / "module.so"));
    EXPECT_TRUE(fs::exists(other_program / "module.so"));
    EXPECT_TRUE(fs::exists(not_a_pid / "module.so"));
}

TEST_F(UnpackedSectionTest, FirstUsableDirectoryIsChosenAndMadeWhenMissing) {
    const fs::path file = root / "a-file";
    write_file(file, "");
    const fs::path missing = root / "cache" / "app";
    // The empty path is passed over, and nothing can be created below a-file because it is a
    // regular file. The third candidate is taken, with both cache and app created on the way, and
    // parent is not chosen although it exists, since the order decides.
    EXPECT_EQ(first_executable_directory({"", file / "below", missing, parent}), missing);
    EXPECT_TRUE(fs::is_directory(missing));
    // With no usable candidate the result is an empty path, which callers have to check for.
    EXPECT_EQ(first_executable_directory({"", file / "below"}), fs::path());
}

}  // namespace
