#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"

namespace rururav::launcher {

// One line the child wrote to its standard output, without the "\n" (a "\r" before it stays).
// A line longer than kMaxLinePiece arrives as several events of at most that many bytes.
struct StdoutLine {
    std::string bytes;
};

// Same as StdoutLine, for standard error.
struct StderrLine {
    std::string bytes;
};

// Something went wrong while watching the child (a pipe that could not be read, a failed wait).
struct ErrorEvent {
    std::string message;
};

// The child has ended and has been reaped; always the last event before the channel closes.
struct Terminated {
    std::optional<int> code;    // exit status when it exited
    std::optional<int> signal;  // signal number when a signal ended it
};

using OutputEvent = std::variant<StdoutLine, StderrLine, ErrorEvent, Terminated>;

// Longest piece of a line delivered in one event: output without a newline never makes the
// launcher hold more than this much per stream.
inline constexpr std::size_t kMaxLinePiece = std::size_t{1} << 20;

namespace detail {
struct ChildState;
}

// Handle of a started child process. Move-only; dropping it neither waits for nor kills the child
// (the launcher's reader reaps it). Any thread may use it.
class Child {
public:
    Child(Child&&) noexcept = default;
    Child& operator=(Child&&) noexcept = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() = default;

    [[nodiscard]] pid_t pid() const noexcept;

    // Sends SIGKILL unless the child has already been reaped (then it is a success and nothing is
    // signalled, so a recycled pid is never hit). Consumes the handle.
    [[nodiscard]] Status kill() &&;

private:
    friend class Command;
    explicit Child(std::shared_ptr<detail::ChildState> state) : m_state(std::move(state)) {}
    std::shared_ptr<detail::ChildState> m_state;
};

struct Spawned {
    // Output events in the order they were read per stream; closed after Terminated.
    std::shared_ptr<Channel<OutputEvent>> events;
    Child child;
};

// A program to start with extra environment variables. The child gets no arguments (argv[0] is the
// program path), the caller's working directory and environment with the added variables, pipes
// for stdin/stdout/stderr (stdin is never written but stays open until the child has ended), and
// no other descriptor of this process.
class Command {
public:
    explicit Command(std::filesystem::path program) : m_program(std::move(program)) {}

    // The companion executable `name` in the directory of this process's own executable. Fails
    // when /proc/self/exe cannot be read.
    [[nodiscard]] static Result<Command> sidecar(std::string_view name);

    // Adds a variable; an inherited one of the same name is replaced, and a second call for the
    // same name replaces the first value in place. Added variables follow the inherited ones in the
    // order they were added.
    Command& env(std::string name, std::string value) &;
    Command&& env(std::string name, std::string value) &&;

    [[nodiscard]] const std::filesystem::path& program() const noexcept { return m_program; }

    // Starts the child and a reader on the task run time that turns its output into events and
    // reaps it. The error text is the system's ("No such file or directory (os error 2)").
    [[nodiscard]] Result<Spawned> spawn() const;

private:
    std::filesystem::path m_program;
    std::vector<std::pair<std::string, std::string>> m_env;
};

}  // namespace rururav::launcher
