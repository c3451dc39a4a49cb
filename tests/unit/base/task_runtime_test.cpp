/*
 * Runs tasks on the shared TaskRuntime and watches the names its threads carry, during and after a
 * task, and how many tasks run at once. Test and task meet through a mutex, a condition variable
 * and flags, and waits have a limit of ten seconds, so a hang becomes a failure. As the tests use
 * the same runtime, a task left waiting by one would keep a worker from the next.
 */
#include "base/task_runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support/thread_names.hpp"

namespace rururav {
namespace {

using namespace std::chrono_literals;

using test_support::comm_of;

TEST(TaskRuntime, WorkersCarryANameWhileTheirTaskRuns) {
    std::mutex mutex;
    std::condition_variable done;
    std::string name;
    bool finished = false;
    TaskRuntime::shared().spawn([&] {
        // Linux thread names take at most 16 bytes, the terminating zero included.
        char buffer[16] = {};
        (void)::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
        std::lock_guard lock(mutex);
        name = buffer;
        finished = true;
        done.notify_all();
    });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, 10s, [&] { return finished; }));
    // Searching backwards from position 0 can only match at the start, so this tests the prefix
    // and leaves the rest of the name open.
    EXPECT_EQ(name.rfind("task-worker-", 0), 0U) << name;
}

TEST(TaskRuntime, TasksBeyondTheCapWaitForAFreeWorkerAndAllRun) {
    constexpr std::size_t kExtra = 8;
    constexpr std::size_t kCap = TaskRuntime::kMaxWorkers;
    // Shared with the tasks, so that a failed assertion leaves them nothing freed.
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t running = 0;
        // The highest value running ever had, updated under the mutex by the tasks themselves, so
        // even a short excess is recorded while the test thread is not looking.
        std::size_t most = 0;
        std::size_t finished = 0;
        bool release = false;
    };
    auto shared = std::make_shared<Shared>();
    auto& s = *shared;
    for (std::size_t i = 0; i < kCap + kExtra; ++i) {
        TaskRuntime::shared().spawn([shared] {
            std::unique_lock lock(shared->mutex);
            ++shared->running;
            shared->most = std::max(shared->most, shared->running);
            shared->changed.notify_all();
            // The task occupies its worker here until release is set. The wait gives up the mutex,
            // which lets the other tasks come in and be counted.
            shared->changed.wait(lock, [&] { return shared->release; });
            --shared->running;
            ++shared->finished;
            shared->changed.notify_all();
        });
    }
    std::unique_lock lock(s.mutex);
    // Both results are kept and checked only after the release below; an assertion that left the
    // test here would leave the tasks blocking their workers.
    const bool all_busy = s.changed.wait_for(lock, 10s, [&] { return s.running == kCap; });
    // The queued ones do not start while every worker is busy.
    const bool over = s.changed.wait_for(lock, 200ms, [&] { return s.running > kCap; });
    s.release = true;
    s.changed.notify_all();
    EXPECT_TRUE(all_busy);
    EXPECT_FALSE(over);
    // The eight queued tasks find release already set and run straight through, so finished
    // reaches the cap plus 8.
    EXPECT_TRUE(s.changed.wait_for(lock, 10s, [&] { return s.finished == kCap + kExtra; }));
    EXPECT_EQ(s.most, kCap);
}

TEST(TaskRuntime, ANamedTaskCarriesItsNameWhileItRunsAndTheWorkerTakesItsOwnBack) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        // Zero stands for "not started yet", since no running thread has that id.
        pid_t tid = 0;
        std::string name;
        bool release = false;
        bool done = false;
    };
    auto shared = std::make_shared<Shared>();
    TaskRuntime::shared().spawn("unit-task", [shared] {
        std::unique_lock lock(shared->mutex);
        // The kernel's thread id, unlike the pthread handle, lets the test thread look the name up
        // with comm_of.
        shared->tid = static_cast<pid_t>(::syscall(SYS_gettid));
        char buffer[16] = {};
        (void)::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
        shared->name = buffer;
        shared->changed.notify_all();
        shared->changed.wait(lock, [&] { return shared->release; });
        shared->done = true;
        shared->changed.notify_all();
    });
    std::unique_lock lock(shared->mutex);
    // The task sets tid and name without giving up the mutex in between, so once tid is seen the
    // name is there too.
    ASSERT_TRUE(shared->changed.wait_for(lock, 10s, [&] { return shared->tid != 0; }));
    EXPECT_EQ(shared->name, "unit-task");
    EXPECT_EQ(comm_of(shared->tid), "unit-task");
    shared->release = true;
    shared->changed.notify_all();
    ASSERT_TRUE(shared->changed.wait_for(lock, 10s, [&] { return shared->done; }));
    lock.unlock();
    // The worker renames itself once the task has returned.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::string after = comm_of(shared->tid);
    // done is set while the task still runs, and the renaming that follows signals nothing, so the
    // name is polled until it changes or the time is up.
    while (after.rfind("task-worker-", 0) != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
        after = comm_of(shared->tid);
    }
    EXPECT_EQ(after.rfind("task-worker-", 0), 0U) << after;
}

}  // namespace
}  // namespace rururav
