#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace rururav {

// The process's asynchronous task run time: tasks run on worker threads, each task on a worker of
// its own for as long as it runs (a task may block: the output log waits for lines, an installation
// waits for the package tool). Idle workers are reused. Nobody joins a task; the run time lives
// until the process ends, so a task never outlives the workers' state (the workers are the one
// kind of thread nobody joins: see NamedThread::detach).
//
// Workers are named "task-worker-N" (as top -H and debuggers show them); a task given a name of
// its own carries it while it runs ("output-log", "readiness"), and the worker takes its own back
// afterwards. At most kMaxWorkers exist: beyond that a task waits in the queue until a worker is
// free. Today's tasks stay far below it: one watcher per child process (the server), the output
// log, the readiness probe, the update task and the page commands' short jobs.
class TaskRuntime {
public:
    static constexpr std::size_t kMaxWorkers = 64;

    // The process-wide run time. Never destroyed.
    static TaskRuntime& shared();

    // Queues the task; it starts on an idle worker or on a new one at once, or (with kMaxWorkers
    // busy) once a worker is free. Throws std::system_error when a new worker cannot be started;
    // the task then stays queued for a worker that becomes free.
    void spawn(std::function<void()> task);
    // The same; the worker is named `name` (see name_this_thread) while the task runs.
    void spawn(std::string_view name, std::function<void()> task);

private:
    TaskRuntime() = default;
    struct State;
    State* m_state = nullptr;
};

}  // namespace rururav
