/*
 * Checks where private directories may be made, how they go away with their owner, and which ones
 * left by ended processes are swept up. The fixture gives each test a fresh root, in which it
 * builds places of chosen mode and owner. make_private_directory() takes the first fit place from
 * a list and puts the pid in the new name; remove_left_over_directories() relies on that pid to
 * decide whether a directory is still in use. Cases that need another uid or a chosen pid run only
 * as root and are skipped otherwise.
 */
#include "base/private_place.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>
#include "support/scoped_env.hpp"

namespace rururav {
namespace {

using test_support::ScopedEnv;

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Has to differ from the uid that runs the tests; giving files or processes to it takes root.
constexpr uid_t kOtherUid = 65534;

class PrivatePlace : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so it needs a string it can modify; m_root
        // is set only once that has worked.
        std::string pattern = (fs::temp_directory_path() / "private-place-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        // The error_code form does not throw, so a failed cleanup cannot turn into a test failure.
        fs::remove_all(m_root, ignored);
    }

    // Makes a directory under the root with exactly this mode. The separate chmod is needed
    // because the umask cuts the mode at creation: under umask 022, 0777 would become 0755 and no
    // longer be writable by others.
    fs::path dir(const std::string& name, mode_t mode) {
        const fs::path path = m_root / name;
        fs::create_directory(path);
        ::chmod(path.c_str(), mode);
        return path;
    }

    fs::path m_root;
};

// Each row: the first candidate is not fit for private files, so the directory is made in the
// second one, a private directory of the user's own.
TEST_F(PrivatePlace, UnfitCandidatesArePassedOverForTheNextOne) {
    const bool root = ::geteuid() == 0;
    const fs::path good = dir("good", 0700);
    const fs::path file = m_root / "file";
    std::ofstream(file) << "x";
    const fs::path open_to_all = dir("open-to-all", 0777);
    const fs::path group_writable = dir("group-writable", 0770);
    // Sticky and open to all, a mode that is accepted when the user owns the place, as a later
    // test shows. Only the owner makes this one unfit.
    const fs::path foreign = dir("foreign", 01777);
    const fs::path foreign_link = m_root / "link-to-foreign";
    fs::create_directory_symlink(foreign, foreign_link);
    if (root) ::chown(foreign.c_str(), kOtherUid, kOtherUid);

    struct Row {
        const char* what;
        fs::path first;
        bool said;  // named on standard error as a place others could change
        bool needs_root;
    };
    // Places that are missing or no directory are passed over in silence; those that others could
    // change are also named on standard error.
    const std::vector<Row> rows = {
        {"missing", m_root / "missing" / "tmp", false, false},
        {"a file", file, false, false},
        {"below a file", file / "tmp", false, false},
        {"writable by all, not sticky", open_to_all, true, false},
        {"writable by the group", group_writable, true, false},
        {"owned by another uid", foreign, true, true},
        {"a link to a directory of another uid", foreign_link, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Skips the single row, so the others still run without root.
        if (row.needs_root && !root) {
            std::printf("[  SKIPPED ] row \"%s\": chown to another uid needs root\n", row.what);
            continue;
        }
        // Every row has its own first path. A refusal is printed once per place, so a repeated
        // path would leave the captured text empty.
        const std::vector<fs::path> places = {row.first, good};
        ::testing::internal::CaptureStderr();
        auto made = make_private_directory(places, "rururav-test-");
        const std::string said = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(made.has_value()) << made.error().message;
        // The directory sits directly in the second place, not in a subdirectory of it.
        EXPECT_EQ(made->path().parent_path(), good);
        if (row.said) {
            EXPECT_THAT(said, HasSubstr("not using " + row.first.string()));
        } else {
            EXPECT_EQ(said, "");
        }
        // Alone, the candidate gives an error that names it.
        const std::vector<fs::path> alone = {row.first};
        // With no other place to fall back on, the refusal becomes an error for the caller.
        auto refused = make_private_directory(alone, "rururav-test-");
        ASSERT_FALSE(refused.has_value());
        EXPECT_THAT(refused.error().message, HasSubstr(row.first.string()));
    }
}

TEST_F(PrivatePlace, TheRefusalIsSaidOncePerPlace) {
    const fs::path open_to_all = dir("said-once", 0777);
    const fs::path good = dir("good", 0700);
    const std::vector<fs::path> places = {open_to_all, good};
    ::testing::internal::CaptureStderr();
    // Each result is a temporary that is dropped at once, so three directories are made one after
    // the other while the bad place is met three times.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(make_private_directory(places, "rururav-test-"));
    const std::string said = ::testing::internal::GetCapturedStderr();
    // The whole text is compared, so a second notice would fail the test. The path appears twice:
    // as the place not used, and in the reason as the path found writable.
    EXPECT_EQ(said, "not using " + open_to_all.string() +
                        " for private files: " + open_to_all.string() +
                        " is writable by others (mode 0777)\n");
}

TEST_F(PrivatePlace, TheMadeDirectoryIsPrivateOpenAndGoesWithItsOwner) {
    const fs::path sticky = dir("sticky", 01777);
    const std::vector<fs::path> places = {sticky};
    // Declared outside the block, so the path can still be checked after the owner has gone.
    fs::path made_path;
    {
        auto made = make_private_directory(places, "rururav-test-");
        ASSERT_TRUE(made.has_value()) << made.error().message;
        made_path = made->path();
        // The pid between the prefix and the last dash is what the later sweep reads from the
        // name.
        EXPECT_THAT(made_path.filename().string(),
                    ::testing::StartsWith("rururav-test-" + std::to_string(::getpid()) + "-"));
        struct stat st{};
        // Goes through the descriptor, which shows that the owner holds the directory itself open.
        ASSERT_EQ(::fstat(made->fd(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The mask takes in the setuid, setgid and sticky bits, so none of them may be set either.
        EXPECT_EQ(st.st_mode & 07777, 0700U);
        EXPECT_EQ(st.st_uid, ::geteuid());
        // A file inside means that the owner's end has to remove a directory that is not empty.
        std::ofstream(made_path / "inside") << "x";
    }
    EXPECT_FALSE(fs::exists(made_path));
    // The stricter rule of the runtime directory refuses a shared sticky place.
    const PlaceOptions own_rule{
        .rule = PlaceRule::own, .executable = false, .device = std::nullopt};
    // The same place was accepted above under the default options, so the refusal comes from
    // these.
    auto own = make_private_directory(places, "rururav-test-", own_rule);
    EXPECT_FALSE(own.has_value());
}

TEST_F(PrivatePlace, OnlyAPlaceOnTheGivenDeviceIsTaken) {
    const fs::path good = dir("good", 0700);
    struct stat st{};
    ASSERT_EQ(::stat(good.c_str(), &st), 0);
    const std::vector<fs::path> places = {good};
    // Adding one gives a number that differs from the real device. The next line takes the same
    // place with the right number, so nothing else about it was the cause.
    EXPECT_FALSE(make_private_directory(places, "p-", {.device = st.st_dev + 1}).has_value());
    EXPECT_TRUE(make_private_directory(places, "p-", {.device = st.st_dev}).has_value());
}

TEST(TemporaryPlaces, TmpdirWhenAbsoluteElseTmpThenTheCache) {
    const ScopedEnv cache("XDG_CACHE_HOME", "/somewhere/cache");
    {
        const ScopedEnv tmpdir("TMPDIR", "/nonexistent/tmp");
        // Neither path has to exist: the function only lists candidates, and whether they are fit
        // is found out when a directory is made.
        EXPECT_EQ(temporary_places(),
                  (std::vector<fs::path>{"/nonexistent/tmp", "/somewhere/cache"}));
    }
    // The cast gives the list one element type, as a bare nullptr beside string literals would not
    // compile here.
    for (const char* value : {static_cast<const char*>(nullptr), "", "relative/tmp"}) {
        const ScopedEnv tmpdir("TMPDIR", value);
        EXPECT_EQ(temporary_places(),
                  (std::vector<fs::path>{"/tmp", "/somewhere/cache"}));
    }
}

// A pid that no longer runs: a child that has ended and been waited for.
pid_t ended_pid() {
    // Waiting for the child frees its number. The result is good only as long as the system does
    // not give that number to a new process.
    const pid_t child = ::fork();
    // _exit leaves without running the exit handlers or flushing the buffers that the child copied
    // from the test process.
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

TEST_F(PrivatePlace, LeftOverDirectoriesOfEndedProcessesAreRemovedAndNothingElse) {
    const bool root = ::geteuid() == 0;
    const pid_t gone = ended_pid();
    const std::string ended = std::to_string(gone);
    const std::string self = std::to_string(::getpid());
    const fs::path place = dir("place", 0700);
    // Puts a file in each directory, so that removal has to be recursive and a spared directory
    // can be shown to have kept its content.
    const auto make = [&](const std::string& name) {
        fs::create_directory(place / name);
        std::ofstream(place / name / "file") << "x";
        return place / name;
    };
    // These first two are the ones to be removed: a listed prefix, and a pid that has ended.
    const fs::path tray = make("rururav-tray-" + ended + "-aaaaaa");
    const fs::path update = make("rururav-bridge-update-appimage-" + ended + "-bbbbbb");
    // The pid is that of this very process, so the directory counts as in use.
    const fs::path live = make("rururav-tray-" + self + "-cccccc");
    // Carries an ended pid, but its prefix is not among those given to the sweep.
    const fs::path unknown = make("something-else-" + ended + "-dddddd");
    // The prefix fits, but there is no number where the pid should be.
    const fs::path no_pid = make("rururav-tray-XXXXXX");
    // Named just like a left-over, but a plain file and not a directory.
    const fs::path file = place / ("rururav-tray-" + ended + "-eeeeee");
    std::ofstream(file) << "x";
    // The copy of an executable that still runs from it, whatever pid its name carries.
    const fs::path running = make("rururav-tray-" + ended + "-ffffff");
    fs::copy_file("/bin/sleep", running / "sleep");
    ::chmod((running / "sleep").c_str(), 0755);
    // The sleeper's own pid is not the one in the directory name, so only its executable shows
    // that the directory is in use.
    const pid_t sleeper = ::fork();
    if (sleeper == 0) {
        ::execl((running / "sleep").c_str(), "sleep", "30", nullptr);
        ::_exit(127);
    }
    std::optional<fs::path> foreign;
    if (root) {
        // Would be removed by its name, but belongs to another uid.
        foreign = make("rururav-tray-" + ended + "-gggggg");
        ::chown(foreign->c_str(), kOtherUid, kOtherUid);
    } else {
        std::printf("[  SKIPPED ] a directory of another uid: chown needs root\n");
    }
    // Wait until the copy runs (its executable link points into the directory).
    for (int i = 0; i < 200; ++i) {
        // Until execl has happened, the link still shows the test program. The loop gives it up to
        // 200 times 10 ms, about two seconds; a failed read yields an empty path and is tried
        // again.
        std::error_code error;
        if (fs::read_symlink("/proc/" + std::to_string(sleeper) + "/exe", error)
                .string()
                .starts_with(running.string()))
            break;
        ::usleep(10000);
    }

    // The second place does not exist, and the sweep has to get past it.
    const std::vector<fs::path> places = {place, m_root / "missing"};
    const std::vector<std::string_view> prefixes = {"rururav-tray-",
                                                    "rururav-bridge-update-appimage-"};
    remove_left_over_directories(places, prefixes);
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);

    EXPECT_FALSE(fs::exists(tray));
    EXPECT_FALSE(fs::exists(update));
    EXPECT_TRUE(fs::exists(live / "file"));
    EXPECT_TRUE(fs::exists(unknown / "file"));
    EXPECT_TRUE(fs::exists(no_pid / "file"));
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_TRUE(fs::exists(running / "sleep"));
    // Empty when not run as root, and then there is nothing to check.
    if (foreign) {
        EXPECT_TRUE(fs::exists(*foreign / "file"));
    }
}

TEST_F(PrivatePlace, ADirectoryWhosePidNowBelongsToAnotherUserIsLeftOver) {
    if (::geteuid() != 0) GTEST_SKIP() << "a process of another uid needs root";
    const pid_t other = ::fork();
    if (other == 0) {
        // The group goes first, because after setuid the process no longer has the right to change
        // it.
        if (::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0) ::_exit(1);
        ::execl("/bin/sleep", "sleep", "30", nullptr);
        ::_exit(127);
    }
    // The owner of the /proc entry follows the process's uid. The sweep must not run before the
    // child has switched, or the pid would still belong to the user running the test.
    for (int i = 0; i < 200; ++i) {
        struct stat st{};
        if (::stat(("/proc/" + std::to_string(other)).c_str(), &st) == 0 &&
            st.st_uid == kOtherUid)
            break;
        ::usleep(10000);
    }
    const fs::path place = dir("place", 0700);
    // The pid is alive, so a check for existence alone would keep this directory; the other owner
    // shows that the process cannot be the one that made it.
    const fs::path left = place / ("rururav-tray-" + std::to_string(other) + "-aaaaaa");
    fs::create_directory(left);
    const std::vector<fs::path> places = {place};
    const std::vector<std::string_view> prefixes = {"rururav-tray-"};
    remove_left_over_directories(places, prefixes);
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    EXPECT_FALSE(fs::exists(left));
}

// A pid used again: the directory names a pid that now belongs to a process of the same user that
// started after the directory was made (made so with clone3's set_tid, which needs root).
TEST_F(PrivatePlace, ADirectoryWhosePidWasUsedAgainIsLeftOver) {
    if (::geteuid() != 0) GTEST_SKIP() << "choosing the pid of a new process needs root";
    const fs::path place = dir("place", 0700);
    // The number was just freed, so it can be asked for again below.
    const pid_t pid = ended_pid();
    const fs::path left = place / ("rururav-tray-" + std::to_string(pid) + "-aaaaaa");
    fs::create_directory(left);
    ::usleep(2'500'000);  // the new process starts more than the second of room later
    // set_tid points to an array of pids, one per nested pid namespace; the single entry is for
    // the current one.
    pid_t chosen = pid;
    clone_args args{};
    // Makes the child an ordinary one that the plain waitpid below can collect.
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<std::uintptr_t>(&chosen);
    args.set_tid_size = 1;
    // Without a stack or sharing flags this acts like fork: 0 in the child, which goes on with a
    // copy of the memory.
    const long child = ::syscall(SYS_clone3, &args, sizeof args);
    if (child == 0) {
        ::execl("/bin/sleep", "sleep", "30", nullptr);
        ::_exit(127);
    }
    // The call fails if the kernel does not support it or if another process has taken the number
    // meanwhile; neither says anything about the sweep.
    if (child < 0) GTEST_SKIP() << "clone3 with set_tid is not available: " << errno;
    ASSERT_EQ(child, pid);
    const std::vector<fs::path> places = {place};
    const std::vector<std::string_view> prefixes = {"rururav-tray-"};
    remove_left_over_directories(places, prefixes);
    // Looked up while the new process still holds the pid; the process is then ended before the
    // result is judged.
    const bool gone = !fs::exists(left);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace rururav
