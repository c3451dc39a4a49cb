/*
 * Starts a helper program or a shell script through Command and checks what the child is given,
 * how its output arrives and how its end is reported. A successful spawn gives a child handle, a
 * channel of output events and an exit watch. Most tests drain the channel with collect, which
 * returns once the channel is closed, and then look at the lines and the Terminated event. Several
 * also probe process ids afterwards, to show that the child was reaped by the launcher and not by
 * the test.
 */
#include "components/launcher/launcher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>
#include <thread>

#include "base/text.hpp"
#include "support/hex.hpp"

namespace rururav::launcher {
namespace {

using test_support::hex;

// The helper follows the steps in CHILD_SCRIPT, separated by commas, such as "out:6869,exit:7".
// Output is given in hex, so commas, line feeds and invalid UTF-8 can be passed as well.
Command child(std::string script) {
    return Command(CHILD_TOOL).env("CHILD_SCRIPT", std::move(script));
}

struct Collected {
    std::vector<std::string> out;
    std::vector<std::string> err;
    std::vector<std::string> errors;
    std::optional<Terminated> terminated;
    bool event_after_terminated = false;
};

// Drains the channel until it is closed.
Collected collect(Channel<OutputEvent>& events) {
    Collected c;
    while (auto event = events.pop()) {
        // This is looked at before the event is stored, so a second Terminated is noted as well as
        // a late line.
        if (c.terminated) c.event_after_terminated = true;
        std::visit(
            [&](auto& e) {
                using T = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<T, StdoutLine>) c.out.push_back(std::move(e.bytes));
                if constexpr (std::is_same_v<T, StderrLine>) c.err.push_back(std::move(e.bytes));
                if constexpr (std::is_same_v<T, ErrorEvent>)
                    c.errors.push_back(std::move(e.message));
                if constexpr (std::is_same_v<T, Terminated>) c.terminated = e;
            },
            *event);
    }
    return c;
}

// A failed start is recorded as a test failure and gives an empty result, in which terminated is
// not set. The child handle lives until the channel is drained.
Collected run(Command command) {
    auto spawned = command.spawn();
    EXPECT_TRUE(spawned.has_value()) << spawned.error().message;
    if (!spawned) return {};
    return collect(*spawned->events);
}

// Signal 0 sends nothing and only asks whether the process exists. A zombie still does, so this
// becomes true only once the child has been reaped; a refusal for lack of rights does not count as
// gone.
bool process_gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(Launcher, ChildGetsNoArgumentsAndTheInheritedEnvironmentWithAddedVariablesLast) {
    // MODE is set both here and on the command, so the child would see two entries if the
    // inherited one were not dropped.
    ASSERT_EQ(setenv("MODE", "inherited", 1), 0);
    ASSERT_EQ(setenv("LAUNCHER_TEST_KEPT", "kept value", 1), 0);
    auto command = child("args,env");
    command.env("MODE", "web").env("PORT", "1").env("CONFIG_PATH", "/data/config.json");
    command.env("PORT", "9876");  // a second value for the same name replaces the first in place
    command.env("RURURAV_DESKTOP", "true");
    const Collected c = run(std::move(command));

    ASSERT_GE(c.out.size(), 2U);
    EXPECT_EQ(c.out[0], "argc 1");
    EXPECT_EQ(c.out[1], std::string("argv ") + CHILD_TOOL);
    std::vector<std::string> env;
    for (const auto& line : c.out) {
        if (line.starts_with("env ")) env.push_back(line.substr(4));
    }
    EXPECT_EQ(std::count_if(env.begin(), env.end(), [](auto& e) { return e.starts_with("MODE="); }),
              1);
    EXPECT_NE(std::find(env.begin(), env.end(), "LAUNCHER_TEST_KEPT=kept value"), env.end());
    // CHILD_SCRIPT comes first because child() sets it before the others. PORT keeps its place
    // between MODE and CONFIG_PATH although its final value was set later.
    const std::vector<std::string> added = {"CHILD_SCRIPT=args,env", "MODE=web", "PORT=9876",
                                            "CONFIG_PATH=/data/config.json",
                                            "RURURAV_DESKTOP=true"};
    ASSERT_GE(env.size(), added.size());
    EXPECT_EQ(
        std::vector<std::string>(env.end() - static_cast<std::ptrdiff_t>(added.size()), env.end()),
        added);
    EXPECT_EQ(c.terminated->code, 0);
}

TEST(Launcher, ChildHasOnlyItsStandardDescriptorsAndAnOpenStdinPipe) {
    // Descriptors this process leaks on purpose: none of them may reach the child.
    signal(SIGPIPE, SIG_IGN);
    // This descriptor and the pipe are opened without O_CLOEXEC, so a plain exec would pass them
    // on. An ignored SIGPIPE is inherited in the same way, which is why the helper must report it
    // as default.
    const int plain = open("/dev/null", O_RDONLY);
    int leaked_pipe[2];
    ASSERT_GE(plain, 0);
    ASSERT_EQ(pipe(leaked_pipe), 0);

    const Collected c = run(child("fds,stdin,sigpipe"));
    close(plain);
    close(leaked_pipe[0]);
    close(leaked_pipe[1]);

    EXPECT_EQ(c.out, (std::vector<std::string>{"fd 0", "fd 1", "fd 2", "stdin fifo open",
                                               "sigpipe default"}));
    EXPECT_TRUE(c.errors.empty());
}

TEST(Launcher, OutputIsCutIntoLinesPerStream) {
    struct Case {
        std::string out;
        std::string err;
        std::vector<std::string> out_lines;
        std::vector<std::string> err_lines;
    };
    // A line feed ends a line and is removed, a carriage return stays. So "crlf\r\n\n\nend" gives
    // four lines, two of them empty, and a stream without output gives none.
    const std::vector<Case> cases = {
        {"one\ntwo\n", "", {"one", "two"}, {}},
        {"crlf\r\n\n\nend", "", {"crlf\r", "", "", "end"}, {}},  // final partial line kept
        {"", "  spaced \nx", {}, {"  spaced ", "x"}},
        {"\xff\xfe bad\n", "\xc3\n", {"\xff\xfe bad"}, {"\xc3"}},  // bytes passed on untouched
        {"", "", {}, {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(hex(k.out) + "/" + hex(k.err));
        const Collected c = run(child("out:" + hex(k.out) + ",err:" + hex(k.err)));
        EXPECT_EQ(c.out, k.out_lines);
        EXPECT_EQ(c.err, k.err_lines);
        ASSERT_TRUE(c.terminated);
        EXPECT_FALSE(c.event_after_terminated);
    }
}

TEST(Launcher, LongLineWithoutNewlineComesInBoundedPiecesNotSplittingCharacters) {
    // Three full pieces and a rest make at least four. The text is one "a" followed by two-byte
    // characters, so a cut at any even offset would fall inside a character.
    const std::size_t size = 3 * kMaxLinePiece + 12345;
    const Collected c = run(child("long:" + std::to_string(size)));
    ASSERT_GE(c.out.size(), 4U);
    std::string joined;
    for (const auto& piece : c.out) {
        EXPECT_LE(piece.size(), kMaxLinePiece);
        EXPECT_TRUE(is_valid_utf8(piece)) << "piece of " << piece.size() << " bytes";
        joined += piece;
    }
    // Rebuilds the helper's text, adding a character only while both of its bytes fit; an even
    // size would leave the text one byte short.
    std::string expected = "a";
    while (expected.size() + 2 <= size) expected += "\xc3\xa9";
    EXPECT_EQ(joined.size(), expected.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both long texts.
    EXPECT_TRUE(joined == expected);
}

TEST(Launcher, TerminationReportsExitCodeOrSignalAndLeavesNoZombie) {
    struct Case {
        std::string script;
        std::optional<int> code;
        std::optional<int> signal;
    };
    // Exactly one of code and signal is set: a child ended by signal 15 has no exit code, not the
    // 143 a shell would show.
    const std::vector<Case> cases = {
        {"exit:0", 0, std::nullopt},
        {"out:6869,exit:7", 7, std::nullopt},
        {"signal:15", std::nullopt, 15},
        {"signal:9", std::nullopt, 9},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.script);
        auto spawned = child(k.script).spawn();
        ASSERT_TRUE(spawned) << spawned.error().message;
        const Collected c = collect(*spawned->events);
        ASSERT_TRUE(c.terminated);
        EXPECT_EQ(c.terminated->code, k.code);
        EXPECT_EQ(c.terminated->signal, k.signal);
        EXPECT_FALSE(c.event_after_terminated);
        // Reaped before Terminated was delivered: not even a zombie is left.
        EXPECT_TRUE(process_gone(spawned->child.pid()));
        // Killing a reaped child signals nothing and is no error.
        EXPECT_TRUE(std::move(spawned->child).kill());
    }
}

TEST(Launcher, KillEndsARunningChildWithSigkill) {
    // The hex spells "start" and a line feed. Receiving that line proves that the child is running
    // before it is killed, and the long sleep keeps it from ending by itself.
    auto spawned = child("out:73746172740a,sleep:60000").spawn();
    ASSERT_TRUE(spawned) << spawned.error().message;
    auto first = spawned->events->pop();
    ASSERT_TRUE(first);
    ASSERT_TRUE(std::holds_alternative<StdoutLine>(*first));
    EXPECT_EQ(std::get<StdoutLine>(*first).bytes, "start");

    Child moved = std::move(spawned->child);
    EXPECT_FALSE(std::move(spawned->child).kill());  // a moved-from handle is spent
    // The pid is noted first, because kill uses up the handle.
    const pid_t pid = moved.pid();
    ASSERT_TRUE(std::move(moved).kill());
    const Collected c = collect(*spawned->events);
    ASSERT_TRUE(c.terminated);
    EXPECT_EQ(c.terminated->code, std::nullopt);
    EXPECT_EQ(c.terminated->signal, SIGKILL);
    EXPECT_TRUE(process_gone(pid));
}

// Whatever the child starts goes with it, also what left its process group (setsid) and what
// was orphaned on purpose (a double fork), whether the child ends by itself or is killed.
TEST(Launcher, NothingTheChildStartedOutlivesIt) {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir_template[] = "/tmp/launcher-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::filesystem::path dir(dir_template);
    const auto script = dir / "server";
    const auto pids = dir / "pids";
    {
        std::ofstream out(script);
        // Each writes its own number once it runs in a session of its own; the second is
        // orphaned at once (its parent shell ends).
        const std::string p1 = pids.string() + ".1";
        const std::string p2 = pids.string() + ".2";
        // The paths are handed to the inner shells as $0, and exec keeps the process id, so the
        // number written with $$ is that of the sleep which follows. The streams go to /dev/null,
        // so these processes do not hold the launcher's output pipes. "ready" is printed only once
        // both number files have content.
        out << "#!/bin/sh\n"
               "setsid sh -c 'echo $$ > \"$0\"; exec sleep 600' '" << p1
            << "' </dev/null >/dev/null 2>&1 &\n"
               "sh -c 'setsid sh -c \"echo \\$\\$ > \\\"\\$0\\\"; exec sleep 600\" \"$0\""
               " </dev/null >/dev/null 2>&1 &' '" << p2 << "'\n"
               "while [ ! -s '" << p1 << "' ] || [ ! -s '" << p2 << "' ]; do sleep 0.01; done\n"
               "echo ready\n"
               "[ \"$SERVER_END\" = exit ] && exit 3\n"
               "exec sleep 600\n";
    }
    // The stream was closed at the end of the block above; the script has to be complete, and no
    // longer open for writing, before it is run.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // A missing or empty file gives 0, which the checks below must stop: to kill, the pid 0 means
    // the caller's whole process group.
    auto read_pid = [](const std::filesystem::path& path) {
        std::ifstream in(path);
        pid_t pid = 0;
        in >> pid;
        return pid;
    };
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "ends by itself");
        // With "exit" the script ends itself with code 3 after "ready"; with any other value it
        // becomes a long sleep that has to be killed.
        auto spawned = Command(script).env("SERVER_END", killed ? "run" : "exit").spawn();
        ASSERT_TRUE(spawned) << spawned.error().message;
        auto first = spawned->events->pop();
        ASSERT_TRUE(first && std::holds_alternative<StdoutLine>(*first));
        EXPECT_EQ(std::get<StdoutLine>(*first).bytes, "ready");
        const pid_t detached = read_pid(pids.string() + ".1");
        const pid_t orphan = read_pid(pids.string() + ".2");
        ASSERT_GT(detached, 0);
        ASSERT_GT(orphan, 0);
        EXPECT_NE(::getsid(detached), ::getsid(0));  // it did leave the session
        EXPECT_NE(::getsid(orphan), ::getsid(0));
        if (killed) {
            ASSERT_TRUE(std::move(spawned->child).kill());
        }
        const Collected c = collect(*spawned->events);
        ASSERT_TRUE(c.terminated);
        if (killed) {
            EXPECT_EQ(c.terminated->signal, SIGKILL);
        } else {
            EXPECT_EQ(c.terminated->code, 3);
        }
        // Gone by the time the end is reported (reaped, not even zombies).
        EXPECT_TRUE(process_gone(detached));
        // The kills that follow only clean up when one of these checks has failed; otherwise they
        // find no such process.
        EXPECT_TRUE(process_gone(orphan));
        ::kill(detached, SIGKILL);
        ::kill(orphan, SIGKILL);
        // The number files must go before the next round: the script waits for files with content,
        // and old ones would let it print "ready" at once with the numbers of the round before.
        std::filesystem::remove(pids.string() + ".1");
        std::filesystem::remove(pids.string() + ".2");
    }
    std::filesystem::remove_all(dir);
}

// The exit watch reports the end with its status, to watchers that came before and after it, and
// the child led a process group of its own.
TEST(Launcher, ExitWatchReportsTheEndToEveryWatcher) {
    // The sleep keeps the child alive while the first watcher is added and the first wait looks
    // for an end.
    auto spawned = child("sleep:300,exit:7").spawn();
    ASSERT_TRUE(spawned) << spawned.error().message;
    const pid_t pid = spawned->child.pid();
    EXPECT_EQ(::getpgid(pid), pid);
    // The test waits on the future for this watcher's report, so it does not matter which thread
    // calls it or when.
    std::promise<Terminated> early;
    spawned->exit.on_exit([&early](const Terminated& t) { early.set_value(t); });
    // A wait of zero only looks, and it gives nothing while the child still runs.
    EXPECT_FALSE(spawned->exit.wait_for(std::chrono::milliseconds(0)));
    const auto ended = spawned->exit.wait_for(std::chrono::seconds(30));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 7);
    EXPECT_EQ(early.get_future().get().code, 7);
    std::optional<Terminated> late;
    spawned->exit.on_exit([&late](const Terminated& t) { late = t; });  // called at once
    ASSERT_TRUE(late);
    EXPECT_EQ(late->code, 7);
    const Collected c = collect(*spawned->events);
    ASSERT_TRUE(c.terminated);
    EXPECT_EQ(c.terminated->code, 7);
}

TEST(Launcher, AFloodingChildIsNeverHeldUpByAConsumerThatDoesNotRead) {
    // The numbered lines come to about two megabytes, far more than a pipe holds by default. If
    // the launcher stopped reading while nobody pops, the child would block in its write and never
    // end.
    constexpr long kLines = 200000;
    auto spawned = child("flood:" + std::to_string(kLines)).spawn();
    ASSERT_TRUE(spawned) << spawned.error().message;
    const pid_t pid = spawned->child.pid();
    // Nobody pops while the child writes: it must still run to its end and be reaped.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    // The pid disappears only when the child is reaped, so this also shows that reaping does not
    // wait for the consumer.
    while (!process_gone(pid) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(process_gone(pid));
    const Collected c = collect(*spawned->events);
    ASSERT_EQ(c.out.size(), static_cast<std::size_t>(kLines));
    for (long i = 0; i < kLines; ++i) {
        // The numbers start at 1, so index 0 holds "out 1"; a lost, doubled or swapped line breaks
        // the match at its index.
        ASSERT_EQ(c.out[static_cast<std::size_t>(i)], "out " + std::to_string(i + 1));
    }
    // The helper writes one line to stderr for every thousand on stdout: 200000 / 1000 = 200
    // lines, the last of them "err 200000".
    ASSERT_EQ(c.err.size(), static_cast<std::size_t>(kLines / 1000));
    EXPECT_EQ(c.err.back(), "err " + std::to_string(kLines));
    EXPECT_EQ(c.terminated->code, 0);
}

TEST(Launcher, SpawnFailuresCarryTheSystemText) {
    // The process id in the name keeps test runs going on at the same time out of each other's
    // directory.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("launcher_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto not_executable = dir / "not_executable";
    std::ofstream(not_executable) << "#!/bin/sh\n";
    std::filesystem::permissions(not_executable, std::filesystem::perms::owner_read |
                                                     std::filesystem::perms::owner_write);

    // A program that cannot be run makes spawn itself fail, so the caller gets the error directly
    // and there is no channel to drain.
    auto missing = Command(dir / "missing").env("A", "b").spawn();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
    // No execute bit at all: refused even for root.
    auto refused = Command(not_executable).spawn();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Permission denied (os error 13)");
    std::filesystem::remove_all(dir);
}

TEST(Launcher, SidecarIsFoundBesideTheOwnExecutable) {
    // The sidecar is named without a directory; the path expected below comes from the link to the
    // running executable, not from PATH or the working directory.
    auto command = Command::sidecar("child_sidecar");
    ASSERT_TRUE(command) << command.error().message;
    EXPECT_EQ(command->program(),
              std::filesystem::read_symlink("/proc/self/exe").parent_path() / "child_sidecar");
    const Collected c = run(std::move(*command).env("CHILD_SCRIPT", "out:" + hex("beside\n")));
    EXPECT_EQ(c.out, std::vector<std::string>{"beside"});
}

}  // namespace
}  // namespace rururav::launcher
