/*
 * Turns std::function closures into GLib sources on the default main context. Each closure is
 * moved to the heap and belongs to its source, whose destroy-notify deletes it. Between GLib and
 * the closure stands a small C-style function that catches whatever the closure throws, because an
 * exception must not unwind through GLib's C frames.
 */
#include "glib/main_loop.hpp"

#include <string>

#include "base/stderr_line.hpp"
#include "glib/source_id.hpp"

namespace rururav::glib {

namespace {

using Task = std::function<void()>;
using Repeating = std::function<bool()>;

void report(const char* what) noexcept {
    try {
        stderr_line(stderr_tag::kNone, std::string("a task on the main loop failed: ") + what);
    } catch (...) {
        // No memory for the line: nothing can be said.
    }
}

gboolean run_task(gpointer data) noexcept {
    try {
        (*static_cast<Task*>(data))();
    } catch (const std::exception& e) {
        report(e.what());
    } catch (...) {
        report("unknown exception");
    }
    // A task runs once: its source goes whether the task returned or threw.
    return G_SOURCE_REMOVE;
}

gboolean run_repeating(gpointer data) noexcept {
    try {
        return (*static_cast<Repeating*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    } catch (const std::exception& e) {
        report(e.what());
    } catch (...) {
        report("unknown exception");
    }
    // Reached only after an exception: a callback that threw is not run again.
    return G_SOURCE_REMOVE;
}

void free_repeating(gpointer data) noexcept {
    delete static_cast<Repeating*>(data);
}

}  // namespace

void post(std::function<void()> fn, int priority) {
    g_idle_add_full(priority, run_task, new Task(std::move(fn)),
                    [](gpointer data) noexcept { delete static_cast<Task*>(data); });
}

namespace {

SourceId attach(GSource* source, int priority, std::function<bool()> fn) {
    g_source_set_priority(source, priority);
    g_source_set_callback(source, run_repeating, new Repeating(std::move(fn)), free_repeating);
    // The null context means the default one. The context takes its own reference here, so the one
    // from creating the source can pass to the SourceId.
    g_source_attach(source, nullptr);
    return SourceId::adopt_source(source);
}

}  // namespace

SourceId add_idle(std::function<bool()> fn, int priority) {
    return attach(g_idle_source_new(), priority, std::move(fn));
}

SourceId add_timeout(guint milliseconds, std::function<bool()> fn) {
    return attach(g_timeout_source_new(milliseconds), G_PRIORITY_DEFAULT, std::move(fn));
}

SourceId add_timeout_seconds(guint seconds, std::function<bool()> fn) {
    return attach(g_timeout_source_new_seconds(seconds), G_PRIORITY_DEFAULT, std::move(fn));
}

}  // namespace rururav::glib
