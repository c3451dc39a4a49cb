/*
 * Checks NamedThread from outside, through what the kernel and pthreads report about the running
 * thread: its name, its stack size and whether it is gone after its owner. A thread body hands its
 * tid to the test through Started, and the test waits for that before it looks at the thread. The
 * Started object is declared before the thread that refers to it, so it is destroyed after the
 * thread has been joined.
 */
#include "base/named_thread.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/thread_names.hpp"

namespace rururav {
namespace {

using namespace std::chrono_literals;

using test_support::comm_of;

// Names of all threads of this process.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    // Linux keeps one entry here per thread of the process, with the name in its comm file.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream file(task.path() / "comm");
        std::string name;
        // A thread may end between the listing and the read; its name is then left out.
        if (std::getline(file, name)) names.push_back(name);
    }
    return names;
}

// What a thread tells the test once it runs.
struct Started {
    std::mutex mutex;
    std::condition_variable changed;
    // 0 means not started yet, as no thread has that id.
    pid_t tid = 0;

    void set() {
        std::lock_guard lock(mutex);
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        changed.notify_all();
    }
    pid_t wait() {
        std::unique_lock lock(mutex);
        // The predicate also covers a set() that came before this wait. After ten seconds without
        // one, 0 is returned and the caller's assertion fails.
        changed.wait_for(lock, 10s, [this] { return tid != 0; });
        return tid;
    }
};

TEST(NamedThread, TheSystemShowsTheThreadUnderItsNameCutToFifteenBytes) {
    struct Case {
        std::string name;
        std::string shown;
    };
    // Linux holds 16 bytes for a thread name, one of them the final null. The second name is
    // exactly 15 long and stays whole; the third has 26 and loses 11.
    const std::vector<Case> cases = {
        {"unit-named", "unit-named"},
        {"exactly-15-byte", "exactly-15-byte"},
        {"a-name-longer-than-fifteen", "a-name-longer-t"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Started started;
        auto thread = NamedThread::start(k.name, [&started](const std::stop_token& stop) {
            started.set();
            std::mutex mutex;
            std::condition_variable_any never;
            std::unique_lock lock(mutex);
            // The predicate is never true, so only a stop request ends the wait. This keeps the
            // thread alive while its name is read; the stop comes when `thread` goes out of scope.
            never.wait(lock, stop, [] { return false; });
        });
        ASSERT_TRUE(thread) << thread.error().message;
        const pid_t tid = started.wait();
        ASSERT_NE(tid, 0);
        EXPECT_EQ(comm_of(tid), k.shown);
    }
}

TEST(NamedThread, DroppingItStopsAndJoinsTheThread) {
    std::atomic<bool> finished{false};
    {
        Started started;
        auto thread = NamedThread::start("unit-joined", [&](const std::stop_token& stop) {
            started.set();
            while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
            // Work after the stop: the owner's end waits for it.
            std::this_thread::sleep_for(100ms);
            finished = true;
        });
        ASSERT_TRUE(thread) << thread.error().message;
        // The body has begun, so the checks below look at a running thread rather than one that
        // has yet to start.
        ASSERT_NE(started.wait(), 0);
        // Moved, the thread keeps its one owner.
        NamedThread owner = std::move(*thread);
        EXPECT_FALSE(thread->joinable());
        EXPECT_TRUE(owner.joinable());
        // Nobody has asked for a stop yet, and the moved-from handle must not have done so.
        EXPECT_FALSE(finished);
    }
    // True only if the owner's destructor both asked for the stop and waited out the 100 ms of
    // work after it.
    EXPECT_TRUE(finished);
    for (const auto& name : thread_names()) EXPECT_NE(name, "unit-joined");
}

TEST(NamedThread, TheStackIsAsLargeAsAsked) {
    for (const std::size_t size :
         {std::size_t{1} << 20, std::size_t{8} << 20, std::size_t{32} << 20}) {
        SCOPED_TRACE(size);
        std::size_t got = 0;
        auto thread =
            NamedThread::start("unit-stack",
                               [&got](const std::stop_token&) {
                                   pthread_attr_t attributes;
                                   // Asks for the attributes of the running thread, not for the
                                   // ones requested. On failure `got` stays 0 and the comparison
                                   // below fails.
                                   if (::pthread_getattr_np(::pthread_self(), &attributes) != 0)
                                       return;
                                   (void)::pthread_attr_getstacksize(&attributes, &got);
                                   (void)::pthread_attr_destroy(&attributes);
                               },
                               {.stack_size = size});
        ASSERT_TRUE(thread) << thread.error().message;
        // `got` is a plain variable written by the thread; the join makes it safe to read here.
        thread->join();
        EXPECT_EQ(got, size);
    }
}

}  // namespace
}  // namespace rururav
