#pragma once

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace rururav::glib {

// Queues fn onto the default main context (the UI thread's loop). Always queues, even when called
// on the main thread. The closure is freed by the source's destroy-notify, whether it ran or not.
// An exception that fn throws is reported on standard error; the loop goes on. Any thread.
void post(std::function<void()> fn, int priority = G_PRIORITY_DEFAULT);

// The main loop's end, as seen by the threads that wait for it to run something. Copies share one
// state. Any thread.
class LoopGate {
public:
    LoopGate() : m_shared(std::make_shared<Shared>()) {}

    // The loop runs no more: every invoke_and_wait that waits returns empty, and so does every
    // later one.
    void close() noexcept {
        std::lock_guard lock(m_shared->mutex);
        m_shared->closed = true;
        m_shared->wake.notify_all();
    }
    [[nodiscard]] bool closed() const noexcept {
        std::lock_guard lock(m_shared->mutex);
        return m_shared->closed;
    }

    // Runs fn on the main loop and waits for its value; wakes as soon as fn has returned.
    // Empty when the gate is closed, before or while waiting (fn may then never run). An
    // exception that fn throws is thrown here. For threads other than the loop's own: called on
    // that thread it would wait for ever.
    template <typename T>
    [[nodiscard]] std::optional<T> invoke_and_wait(std::function<T()> fn) const {
        struct Call {
            std::optional<T> value;
            std::exception_ptr thrown;
            bool done = false;
        };
        if (closed()) return std::nullopt;
        auto call = std::make_shared<Call>();
        post([shared = m_shared, call, fn = std::move(fn)] {
            std::optional<T> value;
            std::exception_ptr thrown;
            try {
                value.emplace(fn());
            } catch (...) {
                thrown = std::current_exception();
            }
            std::lock_guard lock(shared->mutex);
            call->value = std::move(value);
            call->thrown = thrown;
            call->done = true;
            shared->wake.notify_all();
        });
        std::unique_lock lock(m_shared->mutex);
        m_shared->wake.wait(lock, [&] { return call->done || m_shared->closed; });
        if (!call->done) return std::nullopt;
        if (call->thrown) std::rethrow_exception(call->thrown);
        return std::move(call->value);
    }

    // For state that the loop changes and waiting threads read: fn runs under the gate's lock and
    // every thread in wait_until looks at its condition again.
    template <typename F>
    void notify(F&& fn) {
        std::lock_guard lock(m_shared->mutex);
        std::forward<F>(fn)();
        m_shared->wake.notify_all();
    }

    enum class WaitEnd { Met, Closed, TimedOut };
    // Waits until met() (called under the gate's lock) holds, the gate closes or the deadline
    // passes, in that order of precedence.
    template <typename Pred>
    [[nodiscard]] WaitEnd wait_until(std::chrono::steady_clock::time_point deadline,
                                     Pred met) const {
        std::unique_lock lock(m_shared->mutex);
        m_shared->wake.wait_until(lock, deadline, [&] { return met() || m_shared->closed; });
        if (met()) return WaitEnd::Met;
        return m_shared->closed ? WaitEnd::Closed : WaitEnd::TimedOut;
    }

private:
    struct Shared {
        mutable std::mutex mutex;
        std::condition_variable wake;
        bool closed = false;
    };
    std::shared_ptr<Shared> m_shared;
};

}  // namespace rururav::glib
