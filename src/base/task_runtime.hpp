#pragma once

#include <functional>

namespace rururav {

// The process's asynchronous task run time: tasks run on worker threads, each task on a worker of
// its own for as long as it runs (a task may block: the output log waits for lines, an installation
// waits for the package tool). Idle workers are reused. Nobody joins a task; the run time lives
// until the process ends, so a task never outlives the workers' state.
class TaskRuntime {
public:
    // The process-wide run time. Never destroyed.
    static TaskRuntime& shared();

    // Queues the task; it starts on an idle worker or on a new one at once.
    void spawn(std::function<void()> task);

private:
    TaskRuntime() = default;
    struct State;
    State* m_state = nullptr;
};

}  // namespace rururav
