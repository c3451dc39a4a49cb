#include "base/task_runtime.hpp"

#include <condition_variable>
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
    bool need_worker = false;
    {
        std::lock_guard lock(state->mutex);
        state->queue.push_back(std::move(task));
        if (state->idle >= state->queue.size()) {
            state->wake.notify_one();
        } else {
            need_worker = true;
        }
    }
    if (!need_worker) return;
    std::thread([state] {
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
            lock.lock();
        }
    }).detach();
}

}  // namespace rururav
