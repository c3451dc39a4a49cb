#include "base/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <utility>

namespace rururav {

namespace {

// Most bytes taken from one pipe after the child has ended: a process that left the child's group
// (or outlived it) may still hold the pipe and write on.
constexpr std::size_t kFinalDrain = std::size_t{4} << 20;
// Without a pidfd (kernels before 5.3) the child's end is looked for this often.
constexpr int kExitCheckMs = 200;
constexpr std::size_t kReadBytes = 64 * 1024;

}  // namespace

std::optional<int> ExitStatus::code() const noexcept {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    return std::nullopt;
}

std::optional<int> ExitStatus::signal() const noexcept {
    if (WIFSIGNALED(wait_status)) return WTERMSIG(wait_status);
    return std::nullopt;
}

struct ChildProcess::State {
    // `reaped` turns true under `mutex` in the same critical section as the reaping waitpid, so
    // stop() never signals a number the system may have handed out again.
    std::mutex mutex;
    pid_t pid = -1;
    pid_t program = -1;
    int stop_signal = SIGKILL;
    bool reaped = false;

    UniqueFd in;
    UniqueFd out;
    UniqueFd err;
    UniqueFd pidfd;  // readable once the child has ended; invalid where the kernel has none

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    ~State() {
        bool running = false;
        {
            std::lock_guard lock(mutex);
            running = pid > 0 && !reaped;
        }
        if (!running) return;
        (void)::kill(pid, stop_signal);
        (void)reap();
    }

    static Result<std::unique_ptr<State>> launch(SpawnRequest request, ChildStreams streams,
                                                 bool kept);

    Result<ExitStatus> reap() {
        // Wait without reaping, so the number stays this child's until the reap below happens
        // under the lock.
        siginfo_t info{};
        int rc = 0;
        do {
            rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
        } while (rc != 0 && errno == EINTR);
        int status = 0;
        pid_t reaped_pid = -1;
        int error = rc != 0 ? errno : 0;
        {
            std::lock_guard lock(mutex);
            if (rc == 0) {
                do {
                    reaped_pid = ::waitpid(pid, &status, 0);
                } while (reaped_pid < 0 && errno == EINTR);
                if (reaped_pid != pid) error = errno;
            }
            // Reaped, or not this process's to wait for any more: never signalled from now on.
            reaped = true;
        }
        in.reset();
        out.reset();
        err.reset();
        pidfd.reset();
        if (reaped_pid != pid) return fail(Error::from_system(error != 0 ? error : ECHILD));
        return ExitStatus{status};
    }

    // The child has ended (and is not reaped yet), seen without a pidfd.
    bool ended_unreaped() {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            return false;
        return info.si_pid == pid;
    }
};

namespace {

// Connects one stream as asked. For a pipe, `child_end` gets the child's end (to close once the
// child has it) and `own_end` this process's.
Status connect(ChildStream how, bool child_reads, int& request_fd, UniqueFd& child_end,
               UniqueFd& own_end) {
    switch (how) {
        case ChildStream::Given:
            return {};
        case ChildStream::Null: {
            child_end.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
            if (!child_end) return fail(Error::from_system(errno));
            break;
        }
        case ChildStream::Pipe: {
            auto pipe = RURURAV_TRY(make_pipe());
            child_end = child_reads ? std::move(pipe.read) : std::move(pipe.write);
            own_end = child_reads ? std::move(pipe.write) : std::move(pipe.read);
            break;
        }
    }
    request_fd = child_end.get();
    return {};
}

Result<KeptProcess> start_process(const SpawnRequest& request, bool kept) {
    if (kept) return spawn_kept_process(request);
    const pid_t pid = RURURAV_TRY(spawn_process(request));
    return KeptProcess{pid, pid};
}

}  // namespace

Result<std::unique_ptr<ChildProcess::State>> ChildProcess::State::launch(SpawnRequest request,
                                                                         ChildStreams streams,
                                                                         bool kept) {
    auto state = std::make_unique<State>();
    std::array<UniqueFd, 3> child_ends;
    RURURAV_TRY(connect(streams.in, true, request.stdin_fd, child_ends[0], state->in));
    RURURAV_TRY(connect(streams.out, false, request.stdout_fd, child_ends[1], state->out));
    RURURAV_TRY(connect(streams.err, false, request.stderr_fd, child_ends[2], state->err));
    auto started = start_process(request, kept);
    for (auto& end : child_ends) end.reset();
    if (!started) return fail(started.error());
    state->pid = started->keeper;
    state->program = started->program;
    state->stop_signal = kept ? SIGTERM : SIGKILL;
    // Not reaped yet, so the number is still this child's.
    state->pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, state->pid, 0)));
    return state;
}

ChildProcess::ChildProcess() noexcept = default;
ChildProcess::ChildProcess(std::unique_ptr<State> state) noexcept : m_state(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

Result<ChildProcess> ChildProcess::start(SpawnRequest request, ChildStreams streams) {
    return ChildProcess(RURURAV_TRY(State::launch(std::move(request), streams, false)));
}

Result<ChildProcess> ChildProcess::start_kept(SpawnRequest request, ChildStreams streams) {
    return ChildProcess(RURURAV_TRY(State::launch(std::move(request), streams, true)));
}

pid_t ChildProcess::pid() const noexcept {
    return m_state ? m_state->pid : -1;
}

pid_t ChildProcess::program_pid() const noexcept {
    return m_state ? m_state->program : -1;
}

UniqueFd& ChildProcess::input() noexcept {
    return m_state->in;
}
UniqueFd& ChildProcess::output() noexcept {
    return m_state->out;
}
UniqueFd& ChildProcess::error_output() noexcept {
    return m_state->err;
}

Status ChildProcess::stop() {
    if (!m_state) return fail(Error::from_system(ECHILD));
    std::lock_guard lock(m_state->mutex);
    if (m_state->reaped) return {};
    if (::kill(m_state->pid, m_state->stop_signal) != 0) return fail(Error::from_system(errno));
    return {};
}

Result<ExitStatus> ChildProcess::wait() {
    if (!m_state) return fail(Error::from_system(ECHILD));
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->reaped) return fail(Error::from_system(ECHILD));
    }
    return m_state->reap();
}

Status ChildProcess::drain(OutputSink& sink) {
    if (!m_state) return fail(Error::from_system(ECHILD));
    State& s = *m_state;
    constexpr std::array<OutputStream, 2> kStreams{OutputStream::Out, OutputStream::Err};
    std::array<UniqueFd*, 2> fds{&s.out, &s.err};
    for (UniqueFd* fd : fds) {
        if (fd->valid())
            (void)::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
    }
    auto end_stream = [&](std::size_t i) {
        sink.ended(kStreams[i]);
        fds[i]->reset();
    };
    std::string buffer(kReadBytes, '\0');
    // One read from a stream; false once the stream has ended or nothing is left to read now.
    auto read_once = [&](std::size_t i) {
        const ssize_t n = ::read(fds[i]->get(), buffer.data(), buffer.size());
        const int error = errno;
        if (n > 0) {
            sink.bytes(kStreams[i], std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            return true;
        }
        if (n == 0) {
            end_stream(i);
        } else if (error != EINTR && error != EAGAIN) {
            sink.read_failed(kStreams[i], error);
            end_stream(i);
        }
        return n < 0 && error == EINTR;
    };

    bool ended = false;
    while (!ended && (s.pidfd.valid() || fds[0]->valid() || fds[1]->valid())) {
        // Without room the pipes wait, never the watch of the child's end.
        const bool room = sink.has_room();
        std::array<pollfd, 4> polled{};
        for (std::size_t i = 0; i < 2; ++i)
            polled[i] = {room && fds[i]->valid() ? fds[i]->get() : -1, POLLIN, 0};
        polled[2] = {s.pidfd.valid() ? s.pidfd.get() : -1, POLLIN, 0};
        polled[3] = {room ? -1 : sink.room_fd(), POLLIN, 0};
        if (::poll(polled.data(), polled.size(), s.pidfd.valid() ? -1 : kExitCheckMs) < 0) {
            const int error = errno;
            if (error == EINTR) continue;
            for (std::size_t i = 0; i < 2; ++i) {
                if (fds[i]->valid()) end_stream(i);
            }
            return fail(Error::from_system(error));
        }
        for (std::size_t i = 0; i < 2; ++i) {
            if (fds[i]->valid() && polled[i].revents != 0) (void)read_once(i);
        }
        if (polled[3].revents != 0) sink.room_signalled();
        if (polled[2].revents != 0 || (!s.pidfd.valid() && s.ended_unreaped())) {
            // The child has ended: what is already in the pipes is taken, as much as it is, then
            // the streams end.
            for (std::size_t i = 0; i < 2; ++i) {
                std::size_t taken = 0;
                while (fds[i]->valid() && taken < kFinalDrain) {
                    if (!read_once(i)) break;
                    taken += buffer.size();
                }
                if (fds[i]->valid()) end_stream(i);
            }
            ended = true;
        }
        sink.pass_done();
    }
    return {};
}

Result<Captured> ChildProcess::capture(const CaptureLimits& limits) {
    class Keeper final : public OutputSink {
    public:
        Keeper(const CaptureLimits& limits, Captured& captured)
            : m_limits(limits), m_captured(captured) {}
        void bytes(OutputStream stream, std::string_view piece) override {
            if (m_limits.watch) m_limits.watch(stream, piece);
            std::string& kept = stream == OutputStream::Out ? m_captured.out : m_captured.err;
            if (m_limits.keep == CaptureLimits::Keep::First) {
                const std::size_t room = m_limits.most - std::min(m_limits.most, kept.size());
                kept.append(piece.substr(0, room));
                return;
            }
            kept.append(piece);
            if (kept.size() > m_limits.most) kept.erase(0, kept.size() - m_limits.most);
        }

    private:
        const CaptureLimits& m_limits;
        Captured& m_captured;
    };
    Captured captured;
    Keeper keeper(limits, captured);
    RURURAV_TRY(drain(keeper));
    captured.status = RURURAV_TRY(wait());
    return captured;
}

}  // namespace rururav
