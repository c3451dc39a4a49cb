#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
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

// Most output the event channel holds before the reader stops reading the child's pipes: a child
// that writes faster than the consumer takes its lines then waits on its full pipe instead of
// this process growing. Each event weighs its bytes plus kEventWeight.
inline constexpr std::size_t kOutputQueueCeiling = std::size_t{64} << 20;
inline constexpr std::size_t kEventWeight = 64;

// The weight an event counts for against kOutputQueueCeiling.
[[nodiscard]] std::size_t event_weight(const OutputEvent& event) noexcept;

namespace detail {
struct ChildState;
}

// Tells when a started child has ended. Copyable; any thread.
class ExitWatch {
public:
    // Waits at most `timeout` for the end of the child. Its status once it has been reaped;
    // nullopt while it runs, or when its end could not be read (an ErrorEvent says why).
    [[nodiscard]] std::optional<Terminated> wait_for(std::chrono::milliseconds timeout) const;

    // Calls fn once with the status when the child has been reaped: at once, on the calling
    // thread, when that has already happened; otherwise on the launcher's watcher thread as soon
    // as the end is seen, before the Terminated event is queued. fn must not block. Never called
    // when the end could not be read.
    void on_exit(std::function<void(const Terminated&)> fn) const;

private:
    friend class Command;
    explicit ExitWatch(std::shared_ptr<detail::ChildState> state) : m_state(std::move(state)) {}
    std::shared_ptr<detail::ChildState> m_state;
};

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

    // Kills the child and everything it started: its keeper sends SIGKILL to the child's process
    // group, then to every process left below it (also those that left the group or were
    // orphaned), and ends. Nothing is signalled once the child has been reaped (then it is a
    // success, so a recycled pid is never hit). Returns when the keeper has been asked; the kills
    // follow at once. Consumes the handle.
    [[nodiscard]] Status kill() &&;

private:
    friend class Command;
    explicit Child(std::shared_ptr<detail::ChildState> state) : m_state(std::move(state)) {}
    std::shared_ptr<detail::ChildState> m_state;
};

struct Spawned {
    // Output events in the order they were read per stream; closed after Terminated. Bounded by
    // kOutputQueueCeiling: the reader stops reading the pipes while the channel is full.
    std::shared_ptr<Channel<OutputEvent>> events;
    Child child;
    ExitWatch exit;
};

// A program to start with extra environment variables. The child gets no arguments (argv[0] is the
// program path), the caller's working directory (from an AppImage: the user's, see
// appimage_user_directory) and environment with the added variables, pipes
// for stdin/stdout/stderr (stdin is never written but stays open until the child has ended), no
// other descriptor of this process, default signal dispositions and an empty signal mask.
//
// Neither the child nor anything it starts outlives this process: the child runs under a keeper
// (spawn_kept_process) forked by the watcher thread, which lives until the keeper has been reaped.
// The keeper is the subreaper of the child's descendants (a worker started with setsid or a
// double-forked daemon stays below it); it is asked to end everything when that thread (hence this
// process) goes away, also by kill -9, and ends everything left when the child ends. The child
// leads a process group of its own. Its end is seen when it happens (through the keeper's pidfd,
// not the end of its output, which a grandchild may hold open): the watcher then takes what is
// left in the pipes, reaps the keeper, reports the child's status to the ExitWatch and queues
// Terminated.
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

    // Starts the child from a watcher on the task run time that turns its output into events and
    // reaps it; waits until the program has been executed. The error text is the system's ("No
    // such file or directory (os error 2)").
    [[nodiscard]] Result<Spawned> spawn() const;

private:
    std::filesystem::path m_program;
    std::vector<std::pair<std::string, std::string>> m_env;
};

}  // namespace rururav::launcher
