#include "components/launcher/launcher.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <system_error>

#include "base/task_runtime.hpp"
#include "base/unique_fd.hpp"
#include "base/working_directory.hpp"

extern char** environ;

namespace rururav::launcher {

namespace detail {

// Shared by the Child handles, the ExitWatch copies and the watcher. `reaped` turns true under
// `mutex` in the same critical section as the reaping waitpid, so kill() never signals a pid (or
// a process group of that number) the system may have handed out again.
struct ChildState {
    std::mutex mutex;
    std::condition_variable ended_cv;
    pid_t pid = -1;  // set before any handle exists
    bool reaped = false;
    bool done = false;  // reaped, or given up on; waiters stop waiting
    std::optional<Terminated> status;
    std::vector<std::function<void(const Terminated&)>> on_exit;
};

}  // namespace detail

std::size_t event_weight(const OutputEvent& event) noexcept {
    if (const auto* out = std::get_if<StdoutLine>(&event)) return out->bytes.size() + kEventWeight;
    if (const auto* err = std::get_if<StderrLine>(&event)) return err->bytes.size() + kEventWeight;
    if (const auto* error = std::get_if<ErrorEvent>(&event)) return error->message.size() + kEventWeight;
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

// Everything needed to start the child, prepared before the fork so the child only makes system
// calls, and everything the watcher owns afterwards. Held through a shared_ptr because the task
// run time takes copyable callables and descriptors are move-only.
struct WatcherState {
    std::shared_ptr<detail::ChildState> child;
    std::shared_ptr<Channel<OutputEvent>> events;
    std::promise<Result<pid_t>> started;

    std::string program;
    // Where the child starts when not in this process's working directory (empty: there).
    std::string working_directory;
    std::vector<std::string> env_entries;
    std::vector<char*> envp;
    std::array<char*, 2> argv{};

    // The child's ends, closed in this process once the child has them.
    UniqueFd child_stdin;
    UniqueFd child_stdout;
    UniqueFd child_stderr;
    UniqueFd exec_error_write;  // close-on-exec: the child writes its errno here when exec fails
    UniqueFd exec_error_read;

    UniqueFd stdin_write;  // never written; closed once the child has been reaped
    UniqueFd stdout_read;
    UniqueFd stderr_read;
    UniqueFd pidfd;
};

// Between fork and exec: system calls only (async-signal-safe), nothing allocated.
[[noreturn]] void exec_child(const WatcherState& w, pid_t parent) noexcept {
    auto report = [&w](int error) {
        (void)!::write(w.exec_error_write.get(), &error, sizeof error);
        ::_exit(127);
    };
    // All signals are blocked (the watcher blocked them before forking): no handler of this
    // process runs in the child while the dispositions go back to their defaults.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (signal_number != SIGKILL && signal_number != SIGSTOP)
            (void)::sigaction(signal_number, &defaults, nullptr);
    }
    if (::setpgid(0, 0) != 0) report(errno);
    // Dies with the thread that forked it; that thread lives until the child has been reaped, so
    // this fires only when the whole process has gone (an exit, a crash, kill -9).
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report(errno);
    if (::getppid() != parent) ::_exit(127);  // already gone before the line above
    if (::dup2(w.child_stdin.get(), 0) < 0) report(errno);
    if (::dup2(w.child_stdout.get(), 1) < 0) report(errno);
    if (::dup2(w.child_stderr.get(), 2) < 0) report(errno);
    // Everything from 3 up closes on exec, also descriptors some library opened without
    // O_CLOEXEC; the exec-error pipe stays open until then.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) report(errno);
    // A directory that is gone leaves the child where this process is.
    if (!w.working_directory.empty()) (void)::chdir(w.working_directory.c_str());
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(w.program.c_str(), w.argv.data(), w.envp.data());
    report(errno);
    ::_exit(127);  // not reached
}

// Forks and executes the child on the calling thread (the watcher's); the result goes to
// w.started. True when the child runs.
bool start_child(WatcherState& w) {
    const pid_t parent = ::getpid();
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) exec_child(w, parent);
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    w.child_stdin.reset();
    w.child_stdout.reset();
    w.child_stderr.reset();
    w.exec_error_write.reset();
    if (pid < 0) {
        w.started.set_value(fail(Error::from_system(fork_error)));
        return false;
    }
    int exec_error = 0;
    ssize_t n = 0;
    do {
        n = ::read(w.exec_error_read.get(), &exec_error, sizeof exec_error);
    } while (n < 0 && errno == EINTR);
    w.exec_error_read.reset();
    if (n == static_cast<ssize_t>(sizeof exec_error)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        w.started.set_value(fail(Error::from_system(exec_error)));
        return false;
    }
    // Also here, so the group exists whichever of the two runs first.
    (void)::setpgid(pid, pid);
    // Not reaped yet, so the pid is still this child's.
    w.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    for (UniqueFd* fd : {&w.stdout_read, &w.stderr_read}) {
        ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
    }
    {
        std::lock_guard lock(w.child->mutex);
        w.child->pid = pid;
    }
    w.started.set_value(pid);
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
        w.events->push(ErrorEvent{Error::from_errno("waiting for the child failed", error).message});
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
        w.events->push(ErrorEvent{Error::from_errno("waiting for the child failed", wait_error).message});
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
            pending.emplace_back(ErrorEvent{Error::from_errno("reading the child's output failed", errno).message});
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
            polled[static_cast<std::size_t>(i)] = {room && fds[i]->valid() ? fds[i]->get() : -1, POLLIN, 0};
        }
        polled[2] = {w.pidfd.valid() ? w.pidfd.get() : -1, POLLIN, 0};
        polled[3] = {room ? -1 : events.room_fd(), POLLIN, 0};
        if (poll(polled.data(), polled.size(), -1) < 0) {
            if (errno == EINTR) continue;
            pending.emplace_back(ErrorEvent{Error::from_errno("polling the child's output failed", errno).message});
            for (int i = 0; i < 2; ++i) {
                if (fds[i]->valid()) end_stream(i);
            }
            events.push_all(pending);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i]->valid() && polled[static_cast<std::size_t>(i)].revents != 0) (void)read_once(i);
        }
        if (polled[3].revents != 0) events.clear_room();
        if (polled[2].revents != 0) {
            // The child has ended (it is a zombie, so its pid and group number are still ours).
            // What it started in its group ends with it; what is already in the pipes is taken, as
            // much as it is, then the partial lines, then the reap and Terminated.
            ::kill(-w.child->pid, SIGKILL);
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

// Moves a descriptor to 3 or above so the child's dup2 onto 0, 1 and 2 never overwrites a pipe end
// that is still to be duplicated (possible when this process runs with a standard stream closed).
Result<UniqueFd> above_standard(UniqueFd fd) {
    if (fd.get() > 2) return fd;
    const int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return fail(Error::from_system(errno));
    return UniqueFd(moved);
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Result<Pipe> make_pipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return fail(Error::from_system(errno));
    UniqueFd read(ends[0]);
    UniqueFd write(ends[1]);
    auto r = above_standard(std::move(read));
    if (!r) return fail(r.error());
    auto w = above_standard(std::move(write));
    if (!w) return fail(w.error());
    return Pipe{std::move(*r), std::move(*w)};
}

std::string_view variable_name(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

}  // namespace

pid_t Child::pid() const noexcept {
    return m_state ? m_state->pid : -1;
}

Status Child::kill() && {
    auto state = std::move(m_state);
    if (!state) return fail("the child handle has already been used");
    std::lock_guard lock(state->mutex);
    if (state->reaped) return {};
    // The group first: the child leads it, and it is not reaped, so the number is still its own.
    const bool group = ::kill(-state->pid, SIGKILL) == 0;
    if (::kill(state->pid, SIGKILL) != 0 && !group) return fail(Error::from_system(errno));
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
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return fail(Error::from_errno("cannot locate the application's executable", error.value()));
    return Command(exe.parent_path() / name);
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
    auto in = make_pipe();
    if (!in) return fail(in.error());
    auto out = make_pipe();
    if (!out) return fail(out.error());
    auto err = make_pipe();
    if (!err) return fail(err.error());
    auto exec_error = make_pipe();
    if (!exec_error) return fail(exec_error.error());
    watcher->child_stdin = std::move(in->read);
    watcher->stdin_write = std::move(in->write);
    watcher->stdout_read = std::move(out->read);
    watcher->child_stdout = std::move(out->write);
    watcher->stderr_read = std::move(err->read);
    watcher->child_stderr = std::move(err->write);
    watcher->exec_error_read = std::move(exec_error->read);
    watcher->exec_error_write = std::move(exec_error->write);

    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        bool replaced = false;
        for (const auto& added : m_env) {
            if (variable_name(entry) == added.first) replaced = true;
        }
        if (!replaced) watcher->env_entries.emplace_back(entry);
    }
    for (const auto& [name, value] : m_env) watcher->env_entries.push_back(name + "=" + value);
    watcher->envp.reserve(watcher->env_entries.size() + 1);
    for (auto& entry : watcher->env_entries) watcher->envp.push_back(entry.data());
    watcher->envp.push_back(nullptr);
    watcher->program = m_program.native();
    // From an AppImage the child starts in the directory the user started the program from, not
    // in the image.
    watcher->working_directory = appimage_user_directory().native();
    watcher->argv = {watcher->program.data(), nullptr};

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
    auto pid = started.get();
    if (!pid) return fail(pid.error());
    return Spawned{watcher->events, Child(watcher->child), ExitWatch(watcher->child)};
}

}  // namespace rururav::launcher
