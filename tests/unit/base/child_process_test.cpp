/*
 * Runs real shell children through ChildProcess and checks how each one ends, what dies with it
 * and what its pipes deliver. Tests build a request with shell(), start it directly or under a
 * keeper with start_kept(), then wait for it, capture it, stop it or drop it. Process numbers are
 * copied out before the owner goes away, so that gone() and running() can ask the kernel about
 * them afterwards. A start is checked before the child is used, since a failed one holds an error
 * instead.
 */
#include "base/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace rururav {
namespace {

using namespace std::chrono_literals;

// The argument list carries its own argv[0], so the script comes third, after "sh" and "-c";
// program is the path that is run.
SpawnRequest shell(const std::string& script) {
    SpawnRequest request;
    request.program = "/bin/sh";
    request.argv = {"sh", "-c", script};
    return request;
}

// True once no process has the number any more (it has ended and been reaped); waits a little,
// since a process that another one reaps may still be on its way out.
bool gone(pid_t pid) {
    // The steady clock keeps the five seconds right even if the system time is changed meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        // Signal 0 delivers nothing and only asks whether the number exists. The errno check
        // matters: EPERM would mean a process is there but belongs to somebody else.
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        ::usleep(10'000);
    }
    // Still there at the deadline, so the caller's expectation fails instead of the test hanging.
    return false;
}

// Also true for a zombie, which keeps its number until it is reaped.
bool running(pid_t pid) {
    return ::kill(pid, 0) == 0;
}

// Reads the first line the child writes on its standard output (blocking).
std::string first_line(ChildProcess& child) {
    // Reading one byte at a time leaves everything after the newline in the pipe. End of file or
    // an error ends the line too, so the result may be empty.
    std::string line;
    char c = 0;
    while (::read(child.output().get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

TEST(ChildProcess, WaitTellsAnExitCodeFromASignal) {
    struct Case {
        const char* script;
        std::optional<int> code;
        std::optional<int> signal;
    };
    // `$$` is the shell's own pid, so in the signal rows the shell itself dies of the signal. 255
    // is the largest code an exit status can carry.
    const std::vector<Case> cases = {
        {"exit 0", 0, std::nullopt},
        {"exit 3", 3, std::nullopt},
        {"exit 255", 255, std::nullopt},
        {"kill -TERM $$", std::nullopt, SIGTERM},
        {"kill -KILL $$", std::nullopt, SIGKILL},
        {"kill -HUP $$", std::nullopt, SIGHUP},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.script);
        auto child = ChildProcess::start(shell(k.script));
        ASSERT_TRUE(child) << child.error().message;
        auto status = child->wait();
        ASSERT_TRUE(status) << status.error().message;
        EXPECT_EQ(status->code(), k.code);
        EXPECT_EQ(status->signal(), k.signal);
        // An empty optional never equals 0, so the signal rows expect success() to be false.
        EXPECT_EQ(status->success(), k.code == 0);
    }
}

TEST(ChildProcess, OnceReapedItIsNeitherSignalledNorWaitedForAgain) {
    auto child = ChildProcess::start(shell("exit 0"));
    ASSERT_TRUE(child) << child.error().message;
    ASSERT_TRUE(child->wait());
    // The number may belong to another process by now.
    EXPECT_TRUE(child->stop());
    // The first wait took the status, so a second one must give an error, not repeat the old
    // result.
    auto again = child->wait();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, ECHILD);
}

TEST(ChildProcess, ADroppedChildIsKilledAndReaped) {
    pid_t pid = -1;
    {
        // With exec the sleep takes over the shell's pid, so the process checked below is the
        // sleep itself and no second process is involved.
        auto child = ChildProcess::start(shell("exec sleep 1000"));
        ASSERT_TRUE(child) << child.error().message;
        pid = child->pid();
        ASSERT_TRUE(running(pid));
    }
    // Reaped too: a zombie would still answer kill(pid, 0).
    EXPECT_TRUE(gone(pid));
}

TEST(ChildProcess, ADroppedKeptChildTakesEverythingItStartedWithIt) {
    pid_t keeper = -1;
    pid_t program = -1;
    pid_t grandchild = -1;
    {
        // The shell prints the pid of its background sleep and then waits for it, so keeper,
        // program and grandchild are all alive when the owner is dropped.
        auto child = ChildProcess::start_kept(shell("sleep 1000 & echo $!; wait"),
                                              {.out = ChildStream::Pipe});
        ASSERT_TRUE(child) << child.error().message;
        keeper = child->pid();
        program = child->program_pid();
        // For a kept child pid() is the keeper and program_pid() the shell that runs under it.
        EXPECT_NE(keeper, program);
        // The line is printed only once the background sleep has been forked, so reading it also
        // makes sure that the grandchild exists.
        grandchild = std::stoi(first_line(*child));
        ASSERT_TRUE(running(keeper));
        ASSERT_TRUE(running(program));
        ASSERT_TRUE(running(grandchild));
    }
    EXPECT_TRUE(gone(keeper));
    EXPECT_TRUE(gone(program));
    // The test is not the grandchild's parent and cannot wait for it, so gone() has to poll until
    // it is reaped elsewhere.
    EXPECT_TRUE(gone(grandchild));
}

TEST(ChildProcess, StopEndsAKeptChildAsItsKeeperReports) {
    auto child = ChildProcess::start_kept(shell("exec sleep 1000"));
    ASSERT_TRUE(child) << child.error().message;
    // Unlike a finished wait(), stop() leaves a status to collect, which the wait below still
    // gets.
    ASSERT_TRUE(child->stop());
    auto status = child->wait();
    ASSERT_TRUE(status) << status.error().message;
    // The keeper ends as the program did: killed.
    EXPECT_EQ(status->signal(), SIGKILL);
}

TEST(ChildProcess, ABoundedCaptureKeepsItsShareAndStillTakesEverything) {
    // A megabyte on each stream, far beyond what a pipe holds: a child left with a full pipe
    // would never reach its exit code.
    const std::string script =
        "printf START; head -c 1048576 /dev/zero | tr '\\0' a; printf END; "
        "printf start >&2; head -c 1048576 /dev/zero | tr '\\0' b >&2; printf end >&2; exit 7";
    struct Case {
        const char* what;
        CaptureLimits::Keep keep;
        std::string out;
        std::string err;
    };
    // With ten bytes kept, the first ones are the 5 of "START" and 5 of the filler; the last ones
    // are 7 of the filler and the 3 of "END".
    const std::vector<Case> cases = {
        {"the first bytes", CaptureLimits::Keep::First, "STARTaaaaa", "startbbbbb"},
        {"the last bytes", CaptureLimits::Keep::Last, "aaaaaaaEND", "bbbbbbbend"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        auto child = ChildProcess::start(
            shell(script),
            {.in = ChildStream::Null, .out = ChildStream::Pipe, .err = ChildStream::Pipe});
        ASSERT_TRUE(child) << child.error().message;
        // Byte counts for standard output and standard error, in that order. Each stream carries 5
        // + 1048576 + 3 bytes.
        std::size_t seen[2] = {0, 0};
        auto captured =
            child->capture({.most = 10,
                            .keep = k.keep,
                            .watch = [&seen](OutputStream stream, std::string_view piece) {
                                seen[stream == OutputStream::Out ? 0 : 1] += piece.size();
                            }});
        ASSERT_TRUE(captured) << captured.error().message;
        EXPECT_EQ(captured->status.code(), 7);
        EXPECT_EQ(captured->out, k.out);
        EXPECT_EQ(captured->err, k.err);
        // The watcher saw every byte, kept or not.
        EXPECT_EQ(seen[0], 1048576U + 8U);
        EXPECT_EQ(seen[1], 1048576U + 8U);
    }
}

TEST(ChildProcess, TheCaptureEndsWithTheChildNotWithWhatItLeftBehind) {
    // The child leaves a process that holds its output pipe open for a long time.
    auto child = ChildProcess::start(shell("sleep 1000 & echo $!; exit 4"),
                                     {.out = ChildStream::Pipe, .err = ChildStream::Pipe});
    ASSERT_TRUE(child) << child.error().message;
    const auto started = std::chrono::steady_clock::now();
    auto captured = child->capture({});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(captured) << captured.error().message;
    EXPECT_EQ(captured->status.code(), 4);
    // Waiting for end of file on the pipe would take as long as the sleep, 1000 seconds, so 30
    // leaves ample room for a slow machine.
    EXPECT_LT(took, 30s);
    // The output is the pid and a newline, at which stoi stops.
    const pid_t left = std::stoi(captured->out);
    // Shows that the pipe still had a writer when the capture returned.
    EXPECT_TRUE(running(left));
    (void)::kill(left, SIGKILL);
}

TEST(ChildProcess, InputGoesThroughItsPipe) {
    auto child = ChildProcess::start(shell("tr a-z A-Z"),
                                     {.in = ChildStream::Pipe, .out = ChildStream::Pipe});
    ASSERT_TRUE(child) << child.error().message;
    ASSERT_EQ(::write(child->input().get(), "quiet\n", 6), 6);
    // tr ends only at end of input, so the write end must be closed before the capture waits for
    // it to exit.
    child->input().reset();
    auto captured = child->capture({});
    ASSERT_TRUE(captured) << captured.error().message;
    EXPECT_TRUE(captured->status.success());
    EXPECT_EQ(captured->out, "QUIET\n");
}

TEST(ChildProcess, AProgramThatCannotRunIsNotStarted) {
    SpawnRequest request;
    request.program = "/nonexistent/program";
    for (const bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "kept" : "direct");
        auto child = kept ? ChildProcess::start_kept(request, {.out = ChildStream::Pipe})
                          : ChildProcess::start(request, {.out = ChildStream::Pipe});
        ASSERT_FALSE(child);
        // The failure comes out of the start itself with its errno, not later as the exit code of
        // a child.
        EXPECT_EQ(child.error().code, ENOENT);
    }
}

}  // namespace
}  // namespace rururav
