/*
 * Runs a function on a named pthread and ties the thread's life to a movable owner. Starting packs
 * name, function and stop token into a heap block that the new thread takes over and frees. The
 * owner keeps the matching stop source, and m_running tells whether there is still a handle to
 * join or detach.
 */
#include "base/named_thread.hpp"

#include <memory>
#include <string>
#include <utility>

namespace rururav {

namespace {

// What the new thread takes over: its name, its function and its stop token.
struct Start {
    std::string name;
    std::function<void(std::stop_token)> fn;
    std::stop_token stop;
};

void* run_thread(void* data) noexcept {
    std::unique_ptr<Start> start(static_cast<Start*>(data));
    name_this_thread(start->name);
    start->fn(std::move(start->stop));
    return nullptr;
}

}  // namespace

void name_this_thread(std::string_view name) noexcept {
    // Zero-filled and one byte longer than the cut: copy adds no terminating zero, so a name that
    // fills all 15 bytes still ends in one.
    char cut[kThreadNameMax + 1] = {};
    name.copy(cut, kThreadNameMax);
    (void)::pthread_setname_np(::pthread_self(), cut);
}

Result<NamedThread> NamedThread::start(std::string_view name,
                                       std::function<void(std::stop_token)> fn, Options options) {
    NamedThread thread;
    // The token shares its stop state with thread.m_stop, so a request still arrives after the
    // owner has been moved to the caller.
    auto start =
        std::make_unique<Start>(Start{std::string(name), std::move(fn), thread.m_stop.get_token()});
    pthread_attr_t attributes;
    if (const int error = ::pthread_attr_init(&attributes); error != 0)
        return fail(Error::from_system(error));
    int error = 0;
    if (options.stack_size != 0)
        error = ::pthread_attr_setstacksize(&attributes, options.stack_size);
    if (error == 0)
        error = ::pthread_create(&thread.m_thread, &attributes, &run_thread, start.get());
    (void)::pthread_attr_destroy(&attributes);
    // Without a new thread the unique_ptr still owns the block and frees it here.
    if (error != 0) return fail(Error::from_system(error));
    (void)start.release();  // the thread's now
    thread.m_running = true;
    return thread;
}

NamedThread::NamedThread(NamedThread&& other) noexcept
    : m_thread(other.m_thread),
      m_running(std::exchange(other.m_running, false)),
      m_stop(std::move(other.m_stop)) {}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
    if (this != &other) {
        // The thread owned so far must end before its handle is overwritten; afterwards nothing
        // could join it.
        request_stop();
        join();
        m_thread = other.m_thread;
        m_running = std::exchange(other.m_running, false);
        m_stop = std::move(other.m_stop);
    }
    return *this;
}

NamedThread::~NamedThread() {
    request_stop();
    join();
}

void NamedThread::join() noexcept {
    if (!m_running) return;
    (void)::pthread_join(m_thread, nullptr);
    m_running = false;
}

void NamedThread::detach() noexcept {
    if (!m_running) return;
    (void)::pthread_detach(m_thread);
    m_running = false;
}

}  // namespace rururav
