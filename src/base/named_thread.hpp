#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string_view>

#include "base/error.hpp"

namespace rururav {

// The most bytes of a thread's name the system keeps (Linux: 15 and the terminating zero).
inline constexpr std::size_t kThreadNameMax = 15;

// Names the calling thread as top -H, debuggers and /proc/self/task/*/comm show it; a longer name
// is cut to kThreadNameMax bytes. The one way a thread of this program gets or changes its name.
void name_this_thread(std::string_view name) noexcept;

// Owner of a thread of its own, started with a name. The thread's function gets a stop token;
// dropping the owner asks for a stop and joins the thread, so nothing the function uses may go
// before it has ended. Move-only; used by the thread that started it (or the one it was moved to).
class NamedThread {
public:
    struct Options {
        // The stack's size in bytes; 0: the system's default for new threads.
        std::size_t stack_size = 0;
    };

    // Starts fn on a new thread named `name` (see name_this_thread); it is named before fn runs.
    // fn must not throw. Fails with the system's reason when the thread cannot be created.
    [[nodiscard]] static Result<NamedThread> start(std::string_view name,
                                                   std::function<void(std::stop_token)> fn,
                                                   Options options);
    [[nodiscard]] static Result<NamedThread> start(std::string_view name,
                                                   std::function<void(std::stop_token)> fn) {
        return start(name, std::move(fn), Options{});
    }

    NamedThread() noexcept = default;
    NamedThread(NamedThread&& other) noexcept;
    NamedThread& operator=(NamedThread&& other) noexcept;
    NamedThread(const NamedThread&) = delete;
    NamedThread& operator=(const NamedThread&) = delete;
    // Asks for a stop and joins.
    ~NamedThread();

    // True while a thread is owned (started, neither joined nor detached).
    [[nodiscard]] bool joinable() const noexcept { return m_running; }
    // Sets the stop token the function holds; does not wait.
    void request_stop() noexcept { m_stop.request_stop(); }
    // Waits for the thread to end. Nothing happens when none is owned.
    void join() noexcept;
    // Lets the thread go on without an owner. Only for a thread that uses nothing that can be
    // freed while the process runs (the task run time's workers, whose state is never freed);
    // every other thread is joined.
    void detach() noexcept;

private:
    pthread_t m_thread{};
    bool m_running = false;
    std::stop_source m_stop;
};

}  // namespace rururav
