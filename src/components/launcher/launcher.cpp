#include "components/launcher/launcher.hpp"

#include <condition_variable>
#include <future>
#include <mutex>
#include <system_error>

#include "base/child_process.hpp"
#include "base/engine_environment.hpp"
#include "base/own_process.hpp"
#include "base/spawn.hpp"
#include "base/task_runtime.hpp"
#include "base/working_directory.hpp"

namespace rururav::launcher {

namespace detail {

// Shared by the Child handles, the ExitWatch copies and the watcher. `process` is the keeper (the
// one waited for and reaped) with the program below it; the watcher sets it before any handle
// exists and reaps it, while a Child handle may ask it to end from any thread.
struct ChildState {
    ChildProcess process;
    std::mutex mutex;  // guards what follows
    std::condition_variable ended_cv;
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

// Everything needed to start the child. Held through a shared_ptr because the task run time takes
// copyable callables.
struct WatcherState {
    std::shared_ptr<detail::ChildState> child;
    std::shared_ptr<Channel<OutputEvent>> events;
    std::promise<Result<pid_t>> started;
    SpawnRequest request;
};

// Starts the child on the calling thread (the watcher's), with pipes on its three streams (stdin
// is never written; it is closed once the child has been reaped); the result goes to w.started.
// True when the child runs.
bool start_child(WatcherState& w) {
    auto started = ChildProcess::start_kept(
        w.request, {.in = ChildStream::Pipe, .out = ChildStream::Pipe, .err = ChildStream::Pipe});
    if (!started) {
        w.started.set_value(fail(started.error()));
        return false;
    }
    const pid_t program = started->program_pid();
    w.child->process = std::move(*started);
    w.started.set_value(program);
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
    auto status = w.child->process.wait();
    if (!status) {
        finish_watch(w, std::nullopt);
        w.events->push(ErrorEvent{
            Error::from_errno("waiting for the child failed", status.error().code).message});
        return;
    }
    const Terminated terminated{status->code(), status->signal()};
    finish_watch(w, terminated);
    w.events->push(terminated);
}

// Turns the child's output into events: lines per stream, the lines of one read handed over
// together (one lock and one wake-up of the consumer per read instead of per line). A full
// channel stops the reading; the child then waits on its pipe.
class EventSink final : public OutputSink {
public:
    explicit EventSink(Channel<OutputEvent>& events) : m_events(events) {}

    void bytes(OutputStream stream, std::string_view piece) override {
        splitter(stream).feed(piece, emitter(stream));
    }
    void ended(OutputStream stream) override { splitter(stream).finish(emitter(stream)); }
    void read_failed(OutputStream /*stream*/, int error) override {
        m_pending.emplace_back(
            ErrorEvent{Error::from_errno("reading the child's output failed", error).message});
    }
    bool has_room() override { return m_events.has_room(); }
    int room_fd() override { return m_events.room_fd(); }
    void room_signalled() override { m_events.clear_room(); }
    void pass_done() override { m_events.push_all(m_pending); }

    // The watch itself failed: said first, with what the ended streams left.
    void watch_failed(const Error& error) {
        m_pending.insert(
            m_pending.begin(),
            ErrorEvent{Error::from_errno("polling the child's output failed", error.code).message});
        m_events.push_all(m_pending);
    }

private:
    // Queues the lines a splitter cuts as events of its stream.
    struct Emit {
        EventSink* sink;
        OutputStream stream;
        void operator()(std::string line) const {
            if (stream == OutputStream::Out)
                sink->m_pending.emplace_back(StdoutLine{std::move(line)});
            else
                sink->m_pending.emplace_back(StderrLine{std::move(line)});
        }
    };
    Emit emitter(OutputStream stream) { return Emit{this, stream}; }
    LineSplitter& splitter(OutputStream stream) {
        return m_splitters[stream == OutputStream::Out ? 0 : 1];
    }

    Channel<OutputEvent>& m_events;
    LineSplitter m_splitters[2];
    std::vector<OutputEvent> m_pending;
};

// Runs on a worker of the task run time for the child's whole life. The child's end is seen when
// it happens, and its keeper has ended everything it started (in its group or not) before that:
// what is already in the pipes is taken, then the partial lines, then the reap and Terminated.
void read_output(WatcherState& w) {
    EventSink sink(*w.events);
    if (auto drained = w.child->process.drain(sink); !drained) sink.watch_failed(drained.error());
    reap(w);
    w.events->close();
}

std::string_view variable_name(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

}  // namespace

pid_t Child::pid() const noexcept {
    return m_state ? m_state->process.program_pid() : -1;
}

Status Child::kill() && {
    auto state = std::move(m_state);
    if (!state) return fail("the child handle has already been used");
    // The keeper kills the program's group and everything else below it at once (only it knows
    // whether the program's number still is the program's).
    return state->process.stop();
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
        TaskRuntime::shared().spawn("child-watch", [watcher] {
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
