#include "components/launcher/launcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <system_error>

#include "base/engine_environment.hpp"
#include "base/own_process.hpp"
#include "base/spawn.hpp"
#include "base/task_runtime.hpp"
#include "base/unique_fd.hpp"
#include "base/working_directory.hpp"

namespace rururav::launcher {

namespace detail {

// Shared by the Child handles, the ExitWatch copies and the watcher. `reaped` turns true under
// `mutex` in the same critical section as the reaping waitpid, so kill() never signals a pid (or
// a process group of that number) the system may have handed out again.
struct ChildState {
    std::mutex mutex;
    std::condition_variable ended_cv;
    pid_t pid = -1;          // the keeper, which is waited for and reaped; set before any handle
    pid_t program_pid = -1;  // the program itself, the keeper's child
    bool reaped = false;
    bool done = false;  // reaped, or given up on; waiters stop waiting
    std::optional<Terminated> status;
    std::vector<std::function<void(const Terminated&)>> on_exit;
};

}  // namespace detail

std::size_t event_weight(const OutputEvent& event) noexcept {
    if (const auto* out = std::get_if<StdoutLine>(&event)) return out->bytes.size() + kEventWeight;
    if (const auto* err = std::get_if<StderrLine>(&event)) return err->bytes.size() + kEventWeight;
    if (const auto* error = std::get_if<ErrorEvent>(&event))
        return error->message.size() + kEventWeight;
    return kEventWeight;
}

namespace {

// Most bytes taken from one pipe after the child has ended: its process group is dead by then, but
// a process that left the group may still hold the pipe and write on.
constexpr std::size_t kFinalDrain = std::size_t{4} << 20;

// Cuts a byte stream into lines. Keeps at most about kMaxLinePiece bytes of an unfinished line.
class LineSplitter {
public:
    template <typename Emit>
    void feed(std::string_view data, Emit&& emit) {
        m_pending.append(data);
        std::size_t start = 0;
        for (;;) {
            const std::size_t newline = m_pending.find('\n', m_scanned);
            if (newline == std::string::npos) break;
            emit(m_pending.substr(start, newline - start));
            start = newline + 1;
            m_scanned = start;
        }
        // Strictly more than a piece is pending, so the byte after the cut is known and a UTF-8
        // sequence is not split when that can be avoided.
        while (m_pending.size() - start > kMaxLinePiece) {
            const std::size_t cut = piece_end(start);
            emit(m_pending.substr(start, cut - start));
            start = cut;
        }
        m_pending.erase(0, start);
        m_scanned = m_pending.size();
    }

    template <typename Emit>
    void finish(Emit&& emit) {
        if (!m_pending.empty()) emit(std::move(m_pending));
        m_pending.clear();
        m_scanned = 0;
    }

private:
    [[nodiscard]] std::size_t piece_end(std::size_t start) const {
        const std::size_t end = start + kMaxLinePiece;
        std::size_t k = end;
        auto byte = [&](std::size_t i) { return static_cast<unsigned char>(m_pending[i]); };
        for (int back = 0; back < 3 && k > start && (byte(k) & 0xC0U) == 0x80U; ++back) --k;
        if (k != end && k > start && byte(k) >= 0xC0U) return k;
        return end;
    }

    std::string m_pending;
    std::size_t m_scanned = 0;
};

// Everything needed to start the child and everything the watcher owns afterwards. Held through a
// shared_ptr because the task run time takes copyable callables and descriptors are move-only.
struct WatcherState {
    std::shared_ptr<detail::ChildState> child;
    std::shared_ptr<Channel<OutputEvent>> events;
    std::promise<Result<pid_t>> started;

    // The child's standard streams are the pipes' other ends, held until the child has them.
    SpawnRequest request;
    UniqueFd child_stdin;
    UniqueFd child_stdout;
    UniqueFd child_stderr;

    UniqueFd stdin_write;  // never written; closed once the child has been reaped
    UniqueFd stdout_read;
    UniqueFd stderr_read;
    UniqueFd pidfd;
};

// Starts the child on the calling thread (the watcher's); the result goes to w.started. True when
// the child runs.
bool start_child(WatcherState& w) {
    w.request.stdin_fd = w.child_stdin.get();
    w.request.stdout_fd = w.child_stdout.get();
    w.request.stderr_fd = w.child_stderr.get();
    auto started = spawn_kept_process(w.request);
    w.child_stdin.reset();
    w.child_stdout.reset();
    w.child_stderr.reset();
    if (!started) {
        w.started.set_value(fail(started.error()));
        return false;
    }
    const pid_t pid = started->keeper;
    // Not reaped yet, so the pid is still this child's.
    w.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    for (UniqueFd* fd : {&w.stdout_read, &w.stderr_read}) {
        ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
    }
    {
        std::lock_guard lock(w.child->mutex);
        w.child->pid = pid;
        w.child->program_pid = started->program;
    }
    w.started.set_value(started->program);
    return true;
}

void finish_watch(WatcherState& w, std::optional<Terminated> status) {
    std::vector<std::function<void(const Terminated&)>> callbacks;
    {
        std::lock_guard lock(w.child->mutex);
        w.child->done = true;
        w.child->status = status;
        if (status) callbacks.swap(w.child->on_exit);
        w.child->on_exit.clear();
    }
    w.child->ended_cv.notify_all();
    for (auto& callback : callbacks) {
        try {
            callback(*status);
        } catch (...) {
            // One watcher's failure does not keep the others or the Terminated event away.
        }
    }
}

void reap(WatcherState& w) {
    const pid_t pid = w.child->pid;
    // Wait without reaping, so the pid stays ours until the reap below happens under the lock.
    siginfo_t info{};
    int rc = 0;
    do {
        rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int error = errno;
        {
            std::lock_guard lock(w.child->mutex);
            // The child is not ours to wait for any more (someone else reaped it): never signal it.
            w.child->reaped = true;
        }
        finish_watch(w, std::nullopt);
        w.events->push(
            ErrorEvent{Error::from_errno("waiting for the child failed", error).message});
        return;
    }
    int status = 0;
    pid_t reaped_pid = 0;
    int wait_error = 0;
    {
        std::lock_guard lock(w.child->mutex);
        do {
            reaped_pid = waitpid(pid, &status, 0);
        } while (reaped_pid < 0 && errno == EINTR);
        wait_error = errno;
        w.child->reaped = true;
    }
    w.stdin_write.reset();
    w.pidfd.reset();
    if (reaped_pid != pid) {
        finish_watch(w, std::nullopt);
        w.events->push(
            ErrorEvent{Error::from_errno("waiting for the child failed", wait_error).message});
        return;
    }
    Terminated terminated;
    if (WIFEXITED(status)) terminated.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) terminated.signal = WTERMSIG(status);
    finish_watch(w, terminated);
    w.events->push(terminated);
}

// Runs on a worker of the task run time for the child's whole life.
void read_output(WatcherState& w) {
    auto& events = *w.events;
    LineSplitter splitters[2];
    UniqueFd* fds[2] = {&w.stdout_read, &w.stderr_read};
    // The lines of one read are handed over together: one lock and one wake-up of the consumer per
    // read instead of per line. Nothing waits in here longer than one pass of the loop.
    std::vector<OutputEvent> pending;
    auto emitter = [&](int stream) {
        return [&pending, stream](std::string line) {
            if (stream == 0)
                pending.emplace_back(StdoutLine{std::move(line)});
            else
                pending.emplace_back(StderrLine{std::move(line)});
        };
    };
    auto end_stream = [&](int stream) {
        splitters[stream].finish(emitter(stream));
        fds[stream]->reset();
    };
    std::string buffer(64 * 1024, '\0');
    // One read from a stream; false once the stream has ended (or nothing is left to read now).
    auto read_once = [&](int stream) {
        const ssize_t n = read(fds[stream]->get(), buffer.data(), buffer.size());
        if (n > 0) {
            splitters[stream].feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)),
                                   emitter(stream));
            return true;
        }
        if (n == 0) {
            end_stream(stream);
        } else if (errno != EINTR && errno != EAGAIN) {
            pending.emplace_back(
                ErrorEvent{Error::from_errno("reading the child's output failed", errno).message});
            end_stream(stream);
        }
        return n < 0 && errno == EINTR;
    };

    bool ended = false;
    while (!ended && (w.pidfd.valid() || fds[0]->valid() || fds[1]->valid())) {
        // A full channel stops the reading (the child then waits on its pipe) but never the watch
        // of the child's end.
        const bool room = events.has_room();
        std::array<pollfd, 4> polled{};
        for (int i = 0; i < 2; ++i) {
            polled[static_cast<std::size_t>(i)] = {room && fds[i]->valid() ? fds[i]->get() : -1,
                                                   POLLIN, 0};
        }
        polled[2] = {w.pidfd.valid() ? w.pidfd.get() : -1, POLLIN, 0};
        polled[3] = {room ? -1 : events.room_fd(), POLLIN, 0};
        if (poll(polled.data(), polled.size(), -1) < 0) {
            if (errno == EINTR) continue;
            pending.emplace_back(
                ErrorEvent{Error::from_errno("polling the child's output failed", errno).message});
            for (int i = 0; i < 2; ++i) {
                if (fds[i]->valid()) end_stream(i);
            }
            events.push_all(pending);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i]->valid() && polled[static_cast<std::size_t>(i)].revents != 0)
                (void)read_once(i);
        }
        if (polled[3].revents != 0) events.clear_room();
        if (polled[2].revents != 0) {
            // The child has ended, and its keeper has ended everything it started (in its group
            // or not) before that. What is already in the pipes is taken, as much as it is, then
            // the partial lines, then the reap and Terminated.
            for (int i = 0; i < 2; ++i) {
                std::size_t taken = 0;
                while (fds[i]->valid() && taken < kFinalDrain) {
                    if (!read_once(i)) break;
                    taken += buffer.size();
                }
                if (fds[i]->valid()) end_stream(i);
            }
            ended = true;
        }
        events.push_all(pending);
    }
    reap(w);
    events.close();
}

std::string_view variable_name(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

}  // namespace

pid_t Child::pid() const noexcept {
    return m_state ? m_state->program_pid : -1;
}

Status Child::kill() && {
    auto state = std::move(m_state);
    if (!state) return fail("the child handle has already been used");
    std::lock_guard lock(state->mutex);
    if (state->reaped) return {};
    // The keeper is not reaped, so the number is still its own; it kills the program's group and
    // everything else below it at once (only it knows whether the program's number still is).
    if (::kill(state->pid, SIGTERM) != 0) return fail(Error::from_system(errno));
    return {};
}

std::optional<Terminated> ExitWatch::wait_for(std::chrono::milliseconds timeout) const {
    if (!m_state) return std::nullopt;
    std::unique_lock lock(m_state->mutex);
    m_state->ended_cv.wait_for(lock, timeout, [&] { return m_state->done; });
    return m_state->status;
}

void ExitWatch::on_exit(std::function<void(const Terminated&)> fn) const {
    if (!m_state || !fn) return;
    std::optional<Terminated> status;
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->done) {
            m_state->on_exit.push_back(std::move(fn));
            return;
        }
        status = m_state->status;
    }
    if (status) fn(*status);
}

Result<Command> Command::sidecar(std::string_view name) {
    const auto exe = own_executable();
    if (!exe)
        return fail(
            Error::from_errno("cannot locate the application's executable", exe.error().code));
    return Command(exe->parent_path() / name);
}

Command& Command::env(std::string name, std::string value) & {
    for (auto& [existing, existing_value] : m_env) {
        if (existing == name) {
            existing_value = std::move(value);
            return *this;
        }
    }
    m_env.emplace_back(std::move(name), std::move(value));
    return *this;
}

Command&& Command::env(std::string name, std::string value) && {
    env(std::move(name), std::move(value));
    return std::move(*this);
}

Result<Spawned> Command::spawn() const {
    auto watcher = std::make_shared<WatcherState>();
    auto in = RURURAV_TRY(make_pipe());
    auto out = RURURAV_TRY(make_pipe());
    auto err = RURURAV_TRY(make_pipe());
    watcher->child_stdin = std::move(in.read);
    watcher->stdin_write = std::move(in.write);
    watcher->stdout_read = std::move(out.read);
    watcher->child_stdout = std::move(out.write);
    watcher->stderr_read = std::move(err.read);
    watcher->child_stderr = std::move(err.write);

    std::vector<std::string> env_entries;
    for (const std::string& inherited : environment_for_children()) {
        const std::string_view entry(inherited);
        bool replaced = false;
        for (const auto& added : m_env) {
            if (variable_name(entry) == added.first) replaced = true;
        }
        if (!replaced) env_entries.emplace_back(entry);
    }
    for (const auto& [name, value] : m_env) env_entries.push_back(name + "=" + value);
    auto& request = watcher->request;
    request.program = m_program;
    request.environment = std::move(env_entries);
    // From an AppImage the child starts in the directory the user started the program from, not
    // in the image.
    request.working_directory = appimage_user_directory();
    // The child's group is killed with it; it dies with the watcher's thread, which lives until
    // the child has been reaped, so that fires only when the whole process has gone (an exit, a
    // crash, kill -9).
    request.own_process_group = true;
    request.die_with_thread = true;

    watcher->child = std::make_shared<detail::ChildState>();
    watcher->events = std::make_shared<Channel<OutputEvent>>(kOutputQueueCeiling, &event_weight);
    auto started = watcher->started.get_future();
    try {
        // The fork happens on the watcher's thread: the child's parent-death signal is tied to the
        // thread that forked it, and that one stays until the child has been reaped (the run
        // time's workers never end).
        TaskRuntime::shared().spawn([watcher] {
            bool running = false;
            try {
                running = start_child(*watcher);
                if (running) read_output(*watcher);
            } catch (...) {
                // Out of memory: end the stream so its consumer does not wait for ever.
                if (!running) {
                    try {
                        watcher->started.set_value(fail("the child could not be started"));
                    } catch (...) {
                    }
                }
                watcher->events->close();
            }
        });
    } catch (const std::system_error& e) {
        return fail(e.what());
    }
    RURURAV_TRY(started.get());
    return Spawned{watcher->events, Child(watcher->child), ExitWatch(watcher->child)};
}

}  // namespace rururav::launcher
