#include "base/task_runtime.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>

#include "base/named_thread.hpp"

namespace rururav {

namespace {

struct Task {
    std::string name;  // empty: the worker's own
    std::function<void()> run;
};

}  // namespace

struct TaskRuntime::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Task> queue;
    unsigned idle = 0;
    std::size_t workers = 0;
    unsigned long started = 0;  // numbers the workers' names
};

TaskRuntime& TaskRuntime::shared() {
    // Deliberately leaked: workers may still be blocked when the process exits.
    static TaskRuntime* runtime = [] {
        auto* r = new TaskRuntime();
        r->m_state = new State();
        return r;
    }();
    return *runtime;
}

void TaskRuntime::spawn(std::function<void()> task) {
    spawn(std::string_view(), std::move(task));
}

void TaskRuntime::spawn(std::string_view name, std::function<void()> task) {
    State* state = m_state;
    unsigned long number = 0;
    {
        std::lock_guard lock(state->mutex);
        state->queue.push_back(Task{std::string(name), std::move(task)});
        if (state->idle >= state->queue.size()) {
            state->wake.notify_one();
            return;
        }
        // At the cap the task waits for the next worker that finishes its task.
        if (state->workers >= kMaxWorkers) return;
        ++state->workers;
        number = ++state->started;
    }
    try {
        const std::string worker_name = "task-worker-" + std::to_string(number % 1000);
        auto worker = NamedThread::start(worker_name, [state, worker_name](const std::stop_token&) {
            std::unique_lock lock(state->mutex);
            for (;;) {
                while (state->queue.empty()) {
                    ++state->idle;
                    state->wake.wait(lock);
                    --state->idle;
                }
                auto next = std::move(state->queue.front());
                state->queue.pop_front();
                lock.unlock();
                if (!next.name.empty()) name_this_thread(next.name);
                try {
                    next.run();
                } catch (const std::exception&) {
                    // A task's failure ends that task only.
                }
                // A task that was named, or renamed its worker, leaves it under the worker's own
                // name.
                name_this_thread(worker_name);
                lock.lock();
            }
        });
        if (!worker) {
            throw std::system_error(worker.error().code, std::generic_category(),
                                    worker.error().message);
        }
        // The workers' state is never freed, and a worker never ends.
        worker->detach();
    } catch (...) {
        std::lock_guard lock(state->mutex);
        --state->workers;
        throw;
    }
}

}  // namespace rururav
