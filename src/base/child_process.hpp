#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/spawn.hpp"
#include "base/unique_fd.hpp"

namespace rururav {

// How a child ended, from the status its wait gave.
struct ExitStatus {
    int wait_status = 0;  // as waitpid gives it

    // The exit code when the child exited; nullopt when a signal ended it.
    [[nodiscard]] std::optional<int> code() const noexcept;
    // The signal's number when a signal ended the child; nullopt when it exited.
    [[nodiscard]] std::optional<int> signal() const noexcept;
    // Exited with code 0.
    [[nodiscard]] bool success() const noexcept { return code() == 0; }
};

// What one of a child's standard streams is connected to.
enum class ChildStream {
    Given,  // what the SpawnRequest says (-1 there: this process's own)
    Pipe,   // a pipe; the ChildProcess holds this process's end
    Null,   // /dev/null
};

struct ChildStreams {
    ChildStream in = ChildStream::Given;
    ChildStream out = ChildStream::Given;
    ChildStream err = ChildStream::Given;
};

enum class OutputStream { Out, Err };

// What ChildProcess::drain does with the child's output; called on the draining thread.
class OutputSink {
public:
    virtual ~OutputSink() = default;
    // A piece of the stream, as one read gave it.
    virtual void bytes(OutputStream stream, std::string_view piece) = 0;
    // Nothing more comes from the stream: its end was read, reading it failed, or the child has
    // ended and what was in the pipe has been taken.
    virtual void ended(OutputStream /*stream*/) {}
    // Reading the stream failed with the system's error number; ended() follows.
    virtual void read_failed(OutputStream /*stream*/, int /*error*/) {}
    // Flow control: while this is false the pipes are not read (the child then waits on its full
    // pipe; its end is still seen) and room_fd() is watched instead, room_signalled() being
    // called once it turns readable.
    [[nodiscard]] virtual bool has_room() { return true; }
    [[nodiscard]] virtual int room_fd() { return -1; }
    virtual void room_signalled() {}
    // After each pass of reading, so that what one pass read can be handed on at once.
    virtual void pass_done() {}
};

// What a bounded capture kept of the child's output, and how the child ended.
struct Captured {
    ExitStatus status;
    std::string out;
    std::string err;
};

struct CaptureLimits {
    // The most bytes kept of each stream; the rest is still read (the child never waits on a full
    // pipe) and dropped.
    std::size_t most = 4096;
    // Which bytes are kept: the first ones, or the last ones.
    enum class Keep { First, Last } keep = Keep::First;
    // When set, also given every piece as it is read, kept or not.
    std::function<void(OutputStream, std::string_view)> watch = nullptr;
};

// The owner of a child process started here, and of this process's ends of its pipes. It is
// started by spawn_process or spawn_kept_process (the one way to start a process) and owns it
// until it has been reaped: dropped before that, the owner asks it to end (stop()) and reaps it,
// so no child is left running unowned and no zombie stays behind. Move-only. One thread at a time
// uses it, except for stop(), which any thread may call while another drains or waits.
class ChildProcess {
public:
    // Starts the program with spawn_process, the streams connected as given (a Given stream as
    // the request says). stop() sends SIGKILL.
    [[nodiscard]] static Result<ChildProcess> start(SpawnRequest request,
                                                    ChildStreams streams = {});
    // Starts the program under a keeper with spawn_kept_process. The child waited for is the
    // keeper; stop() asks it (SIGTERM) to end the program and everything below it, then itself.
    [[nodiscard]] static Result<ChildProcess> start_kept(SpawnRequest request,
                                                         ChildStreams streams = {});

    ChildProcess() noexcept;  // owns nothing
    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // The process waited for (for a kept program: its keeper); -1 when nothing is owned.
    [[nodiscard]] pid_t pid() const noexcept;
    // The program itself (the keeper's child, or the same as pid()).
    [[nodiscard]] pid_t program_pid() const noexcept;

    // This process's ends of the pipes (invalid for a stream that is no pipe). The caller may
    // write, read or close them; wait() closes what is left once the child has been reaped.
    [[nodiscard]] UniqueFd& input() noexcept;
    [[nodiscard]] UniqueFd& output() noexcept;
    [[nodiscard]] UniqueFd& error_output() noexcept;

    // Asks the child to end (see start and start_kept); does not wait. Once it has been reaped
    // nothing is signalled (a pid the system may have handed out again is never hit), and that
    // is a success. Any thread.
    [[nodiscard]] Status stop();

    // Reads the output pipes and hands what comes to the sink until the child has ended (then what
    // is already in the pipes is taken, at most 4 MiB a stream, since a process the child left
    // behind may hold a pipe and write on) or both pipes have ended. Does not reap. Fails when
    // the pipes cannot be watched (the streams are ended first).
    [[nodiscard]] Status drain(OutputSink& sink);

    // Blocks until the child has ended and reaps it; then closes the pipes' ends that are left.
    // Fails with the system's reason when the child is not this process's to wait for (it is
    // then never signalled).
    [[nodiscard]] Result<ExitStatus> wait();

    // Drains (keeping what the limits say) and waits.
    [[nodiscard]] Result<Captured> capture(const CaptureLimits& limits);

private:
    struct State;
    explicit ChildProcess(std::unique_ptr<State> state) noexcept;
    std::unique_ptr<State> m_state;
};

}  // namespace rururav
