#include "base/task_runtime.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace rururav {

struct TaskRuntime::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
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
    State* state = m_state;
    unsigned long number = 0;
    {
        std::lock_guard lock(state->mutex);
        state->queue.push_back(std::move(task));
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
        std::thread([state, number] {
            char name[16];
            std::snprintf(name, sizeof name, "task-worker-%lu", number % 1000);
            (void)::pthread_setname_np(::pthread_self(), name);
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
                try {
                    next();
                } catch (const std::exception&) {
                    // A task's failure ends that task only.
                }
                // A task that renamed its worker leaves it under the worker's own name.
                (void)::pthread_setname_np(::pthread_self(), name);
                lock.lock();
            }
        }).detach();
    } catch (...) {
        std::lock_guard lock(state->mutex);
        --state->workers;
        throw;
    }
}

}  // namespace rururav
