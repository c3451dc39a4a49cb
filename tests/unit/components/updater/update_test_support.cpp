/*
 * Runs child processes for the updater tests and reads and writes whole files. Both ways of
 * running a child share one spawn helper that connects its output to a pipe: run_program collects
 * the output until it ends and then waits for the exit, while ChildProcess keeps the child alive,
 * hands out its lines under a time limit and kills it on destruction.
 */
#include "update_test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace rururav::updater::testing {

namespace {

// The pointers borrow the strings in argv, which must outlive the result. The closing null marks
// the end of the list for posix_spawnp.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// Starts argv with stdout (and stderr when merge_stderr) on a new pipe; returns the read end.
pid_t spawn_with_pipe(const std::vector<std::string>& argv, bool merge_stderr, UniqueFd& read_end) {
    int fds[2];
    // Close-on-exec keeps both original descriptors out of the child; the dup2 copies on 1 and 2
    // do not inherit the flag and stay open.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    UniqueFd reader(fds[0]);
    UniqueFd writer(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writer.get(), 1);
    if (merge_stderr) posix_spawn_file_actions_adddup2(&actions, writer.get(), 2);
    pid_t pid = -1;
    auto args = c_argv(argv);
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    // The writer is closed on return. If the parent kept it open, reading would never reach end of
    // file.
    read_end = std::move(reader);
    return pid;
}

}  // namespace

RunResult run_program(const std::vector<std::string>& argv) {
    UniqueFd out;
    const pid_t pid = spawn_with_pipe(argv, true, out);
    RunResult result;
    char buffer[4096];
    while (true) {
        // Reads to the end before waiting: a child with more output than the pipe holds would
        // block on writing and never exit.
        const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    m_pid = spawn_with_pipe(argv, false, m_stdout);
}

ChildProcess::~ChildProcess() {
    // kill() with 0 or -1 would signal a whole group of processes, so just a real pid gets
    // through.
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

// The limit covers the whole call, not each read. Bytes after the newline stay in m_buffer, so
// "a\nb" returns "a" and keeps "b" for the next call.
std::optional<std::string> ChildProcess::read_line(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (const auto nl = m_buffer.find('\n'); nl != std::string::npos) {
            std::string line = m_buffer.substr(0, nl);
            m_buffer.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A negative timeout would make poll wait forever, so the time left is checked first.
        if (left.count() <= 0) return std::nullopt;
        pollfd p{m_stdout.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char buffer[1024];
        const ssize_t n = ::read(m_stdout.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // At end of output an unfinished last line is not returned; it stays in the buffer.
        if (n <= 0) return std::nullopt;
        m_buffer.append(buffer, static_cast<std::size_t>(n));
    }
}

void write_file(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace rururav::updater::testing
