#include "components/launcher/launcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "base/task_runtime.hpp"
#include "base/unique_fd.hpp"

extern char** environ;

namespace rururav::launcher {

namespace detail {

// Shared by the Child handles and the reader. `reaped` turns true under `mutex` in the same critical
// section as the reaping waitpid, so kill() never signals a pid the system may have handed out again.
struct ChildState {
    explicit ChildState(pid_t p) : pid(p) {}
    std::mutex mutex;
    const pid_t pid;
    bool reaped = false;
};

}  // namespace detail

namespace {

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

// Everything the reader owns. Held through a shared_ptr because the task run time takes copyable
// callables and descriptors are move-only.
struct ReaderState {
    std::shared_ptr<detail::ChildState> child;
    std::shared_ptr<Channel<OutputEvent>> events;
    UniqueFd stdin_write;  // never written; closed once the child has been reaped
    UniqueFd stdout_read;
    UniqueFd stderr_read;
};

void reap(ReaderState& reader) {
    const pid_t pid = reader.child->pid;
    // Wait without reaping, so the pid stays ours until the reap below happens under the lock.
    siginfo_t info{};
    int rc = 0;
    do {
        rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int error = errno;
        std::lock_guard lock(reader.child->mutex);
        // The child is not ours to wait for any more (someone else reaped it): never signal it.
        reader.child->reaped = true;
        reader.events->push(ErrorEvent{Error::from_errno("waiting for the child failed", error).message});
        return;
    }
    int status = 0;
    pid_t reaped_pid = 0;
    int wait_error = 0;
    {
        std::lock_guard lock(reader.child->mutex);
        do {
            reaped_pid = waitpid(pid, &status, 0);
        } while (reaped_pid < 0 && errno == EINTR);
        wait_error = errno;
        reader.child->reaped = true;
    }
    reader.stdin_write.reset();
    if (reaped_pid != pid) {
        reader.events->push(ErrorEvent{Error::from_errno("waiting for the child failed", wait_error).message});
        return;
    }
    Terminated terminated;
    if (WIFEXITED(status)) terminated.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) terminated.signal = WTERMSIG(status);
    reader.events->push(terminated);
}

// Runs on a worker of the task run time for the child's whole life.
void read_output(ReaderState& reader) {
    auto& events = *reader.events;
    LineSplitter splitters[2];
    UniqueFd* fds[2] = {&reader.stdout_read, &reader.stderr_read};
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
    while (fds[0]->valid() || fds[1]->valid()) {
        std::array<pollfd, 2> polled{};
        for (int i = 0; i < 2; ++i) {
            polled[static_cast<std::size_t>(i)] = {fds[i]->valid() ? fds[i]->get() : -1, POLLIN, 0};
        }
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
            if (!fds[i]->valid() || polled[static_cast<std::size_t>(i)].revents == 0) continue;
            const ssize_t n = read(fds[i]->get(), buffer.data(), buffer.size());
            if (n > 0) {
                splitters[i].feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)),
                                  emitter(i));
            } else if (n == 0) {
                end_stream(i);
            } else if (errno != EINTR && errno != EAGAIN) {
                pending.emplace_back(ErrorEvent{Error::from_errno("reading the child's output failed", errno).message});
                end_stream(i);
            }
        }
        events.push_all(pending);
    }
    reap(reader);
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

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttributes {
    posix_spawnattr_t attributes;
    SpawnAttributes() { posix_spawnattr_init(&attributes); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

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
    if (::kill(state->pid, SIGKILL) != 0) return fail(Error::from_system(errno));
    return {};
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
    auto in = make_pipe();
    if (!in) return fail(in.error());
    auto out = make_pipe();
    if (!out) return fail(out.error());
    auto err = make_pipe();
    if (!err) return fail(err.error());

    FileActions files;
    // dup2 clears close-on-exec on the copies; everything from 3 up is closed in the child, also
    // descriptors some library opened without O_CLOEXEC.
    if (int rc = posix_spawn_file_actions_adddup2(&files.actions, in->read.get(), 0); rc != 0)
        return fail(Error::from_system(rc));
    if (int rc = posix_spawn_file_actions_adddup2(&files.actions, out->write.get(), 1); rc != 0)
        return fail(Error::from_system(rc));
    if (int rc = posix_spawn_file_actions_adddup2(&files.actions, err->write.get(), 2); rc != 0)
        return fail(Error::from_system(rc));
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&files.actions, 3); rc != 0)
        return fail(Error::from_system(rc));

    // This process ignores SIGPIPE and its threads may block signals; the child starts clean.
    SpawnAttributes attributes;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t mask;
    sigemptyset(&mask);
    posix_spawnattr_setsigdefault(&attributes.attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes.attributes, &mask);
    posix_spawnattr_setflags(&attributes.attributes,
                             static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));

    std::vector<std::string> entries;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        bool replaced = false;
        for (const auto& added : m_env) {
            if (variable_name(entry) == added.first) replaced = true;
        }
        if (!replaced) entries.emplace_back(entry);
    }
    for (const auto& [name, value] : m_env) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    envp.reserve(entries.size() + 1);
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::string program = m_program.native();
    std::array<char*, 2> argv = {program.data(), nullptr};

    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &files.actions, &attributes.attributes,
                               argv.data(), envp.data());
    if (rc != 0) return fail(Error::from_system(rc));

    auto child_state = std::make_shared<detail::ChildState>(pid);
    auto events = std::make_shared<Channel<OutputEvent>>();
    auto reader = std::make_shared<ReaderState>();
    reader->child = child_state;
    reader->events = events;
    reader->stdin_write = std::move(in->write);
    reader->stdout_read = std::move(out->read);
    reader->stderr_read = std::move(err->read);
    // The child's ends (in->read, out->write, err->write) close when this function returns, so
    // the reader sees EOF once the child and anything it passed them to have closed theirs.
    try {
        TaskRuntime::shared().spawn([reader] {
            try {
                read_output(*reader);
            } catch (...) {
                // Out of memory: end the stream so its consumer does not wait for ever.
                reader->events->close();
            }
        });
    } catch (const std::system_error& e) {
        // No reader could be started: nobody would drain the pipes or reap the child.
        ::kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return fail(e.what());
    }

    return Spawned{std::move(events), Child(std::move(child_state))};
}

}  // namespace rururav::launcher
