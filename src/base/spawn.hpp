#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace rururav {

// The two ends of a pipe, both close-on-exec and both at descriptor 3 or above: a pipe made while
// this process runs with a standard stream closed never lands on 0, 1 or 2, where a child's dup2
// onto its standard streams could overwrite it before it is duplicated.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

[[nodiscard]] Result<Pipe> make_pipe();

// Moves a descriptor to 3 or above (close-on-exec); one already there is returned as it is.
[[nodiscard]] Result<UniqueFd> above_standard(UniqueFd fd);

// What a child process starts with. Everything else the child gets the same way whoever starts it:
// all signal dispositions at their defaults, an empty signal mask, and every descriptor from 3 up
// closed at exec (also those some library opened without close-on-exec).
struct SpawnRequest {
    // A path, or with `search_path` a bare name looked up on PATH the way execvp does.
    std::filesystem::path program;
    bool search_path = false;
    // The argument vector; empty: just the program.
    std::vector<std::string> argv;
    // NAME=value entries; none: this process's environment.
    std::optional<std::vector<std::string>> environment;
    // Put on the child's standard input, output and error; -1 keeps this process's own. The
    // descriptors stay the caller's.
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    // Where the child starts; empty: where this process is. A directory that is gone leaves the
    // child where this process is.
    std::filesystem::path working_directory;
    // The child leads a process group of its own, so the group can be signalled as a whole.
    bool own_process_group = false;
    // The child gets SIGKILL when the thread that started it ends (with it, when this process
    // ends in any way). Only for a caller whose thread outlives the child.
    bool die_with_thread = false;
};

// A program started under a keeper (see spawn_kept_process).
struct KeptProcess {
    pid_t keeper = -1;   // the caller's child: the one to wait for, reap and ask to end
    pid_t program = -1;  // the program itself, the keeper's child
};

// Starts the program under a keeper, a small process of this program's own (none of this
// process's memory or descriptors but the program's streams) that
// - is the subreaper of everything the program starts: what leaves the program's process group
//   (setsid) stays below it, and what is orphaned (a double-forked daemon) is handed to it instead
//   of to the system;
// - when the program ends, kills everything left below it, then ends with the program's status
//   (the same exit code, or the same signal);
// - when asked to end (SIGTERM, SIGINT, SIGHUP or SIGQUIT; with `die_with_thread` also when the
//   thread that started it ends, with this process however it ends, kill -9 included), kills the
//   program's group and everything below it, then ends as the program did (SIGKILL).
// `own_process_group` and `die_with_thread` apply to the program as for spawn_process (the program
// dies with its keeper); `search_path` is not looked at (give a path). The keeper is this
// process's own executable file run again (/proc/self/exe, so it is the running file even after an
// update replaced the one on disk) with a command line that keep_child_if_asked recognises.
// Returns once the program runs; the caller reaps the keeper.
[[nodiscard]] Result<KeptProcess> spawn_kept_process(const SpawnRequest& request);

// When this process was started as a keeper, runs as one and never returns; otherwise does
// nothing. Runs by itself before main() in every program that links this file; the application's
// main() also calls it first, so the file is always part of it.
void keep_child_if_asked(int argc, char** argv) noexcept;

// Starts a child process on the calling thread and returns its pid once the program runs; the
// caller reaps it. Fails with the reason when the child cannot be created or the program cannot
// be executed (the child that failed is reaped here). Between fork and exec the child makes
// system calls only.
[[nodiscard]] Result<pid_t> spawn_process(const SpawnRequest& request);

}  // namespace rururav
