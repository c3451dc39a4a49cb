/*
 * Starts shell commands and scripts through spawn_process and checks that pipes given as the three
 * standard streams reach the child, and which file a program name leads to. The stream test forks
 * a copy of the test for each combination of closed descriptors 0 to 2; the copy sends its verdict
 * back as text through a report pipe, with an exit code beside it. The path test stays in the test
 * process and swaps PATH around each start. Exit codes come from wait_exit_code in both.
 */
#include "base/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include "support/temp_dir.hpp"

namespace rururav {
namespace {

using test_support::TempDir;

namespace fs = std::filesystem;

// Reads a descriptor to its end.
std::string read_all(int fd) {
    std::string text;
    char buffer[256];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal that interrupts the read is not the end of the data, so the read is repeated.
        if (n < 0 && errno == EINTR) continue;
        // Zero is end of file, which comes once no process holds the write end any more. Other
        // errors end the loop too and give back what was read so far.
        if (n <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// Folds the wait status into one number: the exit code after a normal exit, otherwise 128 plus the
// signal number as shells do, so a child ended by signal 9 gives 137. The pid must be a child of
// this process that nobody has reaped yet.
int wait_exit_code(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Run in a forked copy of the test with the given standard streams closed: a child with pipes on
// all three streams echoes its input to both outputs. Returns what went wrong, empty when nothing.
std::string echo_through_pipes(bool guarded_pipes) {
    // A plain pipe2 takes the lowest free descriptors, so with 0 and 1 closed the first pipe lands
    // exactly on 0 and 1. The spawn then has to move descriptors whose numbers overlap the places
    // they are meant for.
    auto make = [guarded_pipes]() -> Result<Pipe> {
        if (guarded_pipes) return make_pipe();
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return fail(Error::from_system(errno));
        return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
    };
    auto in = make();
    auto out = make();
    auto err = make();
    if (!in || !out || !err) return "no pipes";
    if (guarded_pipes) {
        for (const Pipe* pipe : {&*in, &*out, &*err}) {
            if (pipe->read.get() <= 2 || pipe->write.get() <= 2) return "a pipe end on 0-2";
        }
    }
    SpawnRequest request;
    request.program = "/bin/sh";
    request.argv = {"sh", "-c",
                    "read line; printf 'out:%s' \"$line\"; printf 'err:%s' \"$line\" >&2"};
    request.stdin_fd = in->read.get();
    request.stdout_fd = out->write.get();
    request.stderr_fd = err->write.get();
    auto pid = spawn_process(request);
    // The child's ends must be closed here before reading: while this process still held a write
    // end of out or err, read_all would wait for an end of file that cannot come.
    in->read.reset();
    out->write.reset();
    err->write.reset();
    if (!pid) return "not started: " + pid.error().message;
    // The shell's read takes a whole line, so the line feed is part of the four bytes.
    if (::write(in->write.get(), "abc\n", 4) != 4) return "stdin not writable";
    in->write.reset();
    // Reading one stream to its end before the other is fine for a few bytes: they fit into the
    // pipe, so the child cannot block on stderr meanwhile.
    const std::string got_out = read_all(out->read.get());
    const std::string got_err = read_all(err->read.get());
    const int code = wait_exit_code(*pid);
    if (got_out != "out:abc" || got_err != "err:abc" || code != 0) {
        return "stdout \"" + got_out + "\" stderr \"" + got_err + "\" exit " + std::to_string(code);
    }
    return {};
}

TEST(Spawn, PipesReachTheChildWhateverStandardStreamThisProcessHasClosed) {
    for (const bool guarded : {false, true}) {
        // A bit mask in which bit n closes descriptor n: 0 closes none, 5 closes 0 and 2, 7 closes
        // all three.
        for (unsigned closed = 0; closed < 8; ++closed) {
            SCOPED_TRACE(std::string(guarded ? "make_pipe" : "plain pipe2") + ", closed:" +
                         ((closed & 1U) ? " 0" : "") + ((closed & 2U) ? " 1" : "") +
                         ((closed & 4U) ? " 2" : ""));
            int report[2];
            ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
            // The streams are closed in a forked copy, so the test runner keeps its own. The
            // report pipe already exists by then and does not land on a number freed by the
            // closing.
            const pid_t tester = ::fork();
            ASSERT_GE(tester, 0);
            if (tester == 0) {
                ::close(report[0]);
                // A child that lost its input shows up as a failure text, not as this copy's end.
                ::signal(SIGPIPE, SIG_IGN);
                for (int fd = 0; fd < 3; ++fd) {
                    if ((closed & (1U << fd)) != 0) ::close(fd);
                }
                // The copy leaves through _exit, so it runs no exit handlers and never returns
                // into the test framework.
                const std::string problem = echo_through_pipes(guarded);
                (void)!::write(report[1], problem.data(), problem.size());
                ::_exit(problem.empty() ? 0 : 1);
            }
            ::close(report[1]);
            // Reading comes before waiting, and it ends when the copy is gone. O_CLOEXEC keeps the
            // shell started by the copy from holding the report pipe open.
            const std::string problem = read_all(report[0]);
            ::close(report[0]);
            EXPECT_EQ(wait_exit_code(tester), 0) << problem;
            EXPECT_EQ(problem, "");
        }
    }
}

void write_file(const fs::path& path, const std::string& text, fs::perms perms) {
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the permissions change and the script is not open for writing when it is run.
    std::ofstream(path) << text;
    fs::permissions(path, perms);
}

TEST(Spawn, ProgramsAreFoundOnThePathAsExecvpFindsThem) {
    TempDir tmp;
    const fs::path denied = tmp.path() / "denied";
    const fs::path runs = tmp.path() / "runs";
    fs::create_directories(denied);
    fs::create_directories(runs);
    // The two scripts differ in their exit code, 3 here and 7 below, so the code tells which of
    // them ran.
    write_file(denied / "probe", "#!/bin/sh\nexit 3\n", fs::perms::owner_read);
    write_file(runs / "probe", "#!/bin/sh\nexit 7\n", fs::perms::owner_all);
    struct Case {
        const char* name;
        std::string program;
        bool search_path;
        std::string path;
        int exit_code;  // -1: not started
    };
    const std::vector<Case> cases = {
        {"skips a file it may not execute", "probe", true, denied.string() + ":" + runs.string(),
         7},
        {"skips a missing directory", "probe", true, "/nonexistent:" + runs.string(), 7},
        {"the first that runs wins", "probe", true, runs.string() + ":" + denied.string(), 7},
        {"only a file it may not execute", "probe", true, denied.string(), -1},
        {"nowhere on the path", "probe", true, "/nonexistent", -1},
        {"a name with a slash is not searched", "bin/probe", true, runs.string(), -1},
        {"without the search, a name is a path", "probe", false, runs.string(), -1},
        {"a path is taken as it is", (runs / "probe").string(), false, "/nonexistent", 7},
    };
    const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(::setenv("PATH", k.path.c_str(), 1), 0);
        SpawnRequest request;
        request.program = k.program;
        request.search_path = k.search_path;
        auto pid = spawn_process(request);
        // PATH is put back before any check can leave the loop, so a failing case does not pass
        // its own PATH on to later tests.
        ASSERT_EQ(::setenv("PATH", saved_path.c_str(), 1), 0);
        // A program that cannot be run must fail in spawn_process itself, not show up as a started
        // child with an error code.
        if (k.exit_code < 0) {
            EXPECT_FALSE(pid);
            continue;
        }
        ASSERT_TRUE(pid) << pid.error().message;
        EXPECT_EQ(wait_exit_code(*pid), k.exit_code);
    }
}

}  // namespace
}  // namespace rururav
