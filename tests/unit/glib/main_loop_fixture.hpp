#pragma once

// A test fixture that runs the real default GLib main loop of the test's thread, with a watchdog:
// a run that has not ended after its limit fails the test and stops; a loop stuck inside a
// callback (which the first cannot see) ends the process after twice the limit. GLib criticals
// and warnings are fatal, so a misused handle fails the test too.

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

namespace rururav::testing {

class MainLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_log_set_always_fatal(
            static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
        m_loop = g_main_loop_new(nullptr, FALSE);
    }

    void TearDown() override {
        // Whatever a test left queued runs now, not in the next test's loop.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        g_main_loop_unref(m_loop);
    }

    // Runs the loop until quit() is called (from any thread), at most `limit`.
    void run(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        struct Watch {
            GMainLoop* loop;
            bool expired = false;
        } watch{m_loop};
        const guint soft = g_timeout_add_full(
            G_PRIORITY_HIGH, static_cast<guint>(limit.count()),
            +[](gpointer data) noexcept -> gboolean {
                auto* w = static_cast<Watch*>(data);
                w->expired = true;
                g_main_loop_quit(w->loop);
                return G_SOURCE_REMOVE;
            },
            &watch, nullptr);
        std::mutex mutex;
        std::condition_variable done_changed;
        bool done = false;
        std::thread hard([&] {
            std::unique_lock lock(mutex);
            if (!done_changed.wait_for(lock, limit * 2, [&] { return done; })) {
                std::fprintf(stderr, "the main loop is stuck: the watchdog ends the test\n");
                std::abort();
            }
        });
        g_main_loop_run(m_loop);
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        done_changed.notify_one();
        hard.join();
        if (!watch.expired)
            g_source_remove(soft);
        else
            ADD_FAILURE() << "the main loop ran into its watchdog after " << limit.count() << " ms";
    }

    // Ends run(); any thread.
    void quit() { g_main_loop_quit(m_loop); }

    // Runs every source that is ready now, and those these make ready, then returns.
    static void drain() {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

private:
    GMainLoop* m_loop = nullptr;
};

}  // namespace rururav::testing
