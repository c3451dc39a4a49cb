#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace rururav::updater::testing {

using test_support::TempDir;

struct RunResult {
    int exit_status = -1;  // -1 when killed by a signal
    std::string output;    // standard output and standard error
};

// Runs a program to its end and collects its output.
RunResult run_program(const std::vector<std::string>& argv);

// A child process with its standard output on a pipe; killed (SIGKILL) and reaped on destruction.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // The next line of standard output, waiting at most `limit`; nothing on time-out or end.
    std::optional<std::string> read_line(std::chrono::seconds limit);
    [[nodiscard]] pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    UniqueFd m_stdout;
    std::string m_buffer;
};

void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);

}  // namespace rururav::updater::testing
