/*
 * Checks calls handed from a worker thread to the GLib main loop, waiting on a gate, and tasks
 * posted to the loop. In the tests that run the loop, it runs on the test's own thread until a
 * posted task calls quit(). Values written by a worker are read only after it has been joined. The
 * gate's timed wait is tested without a loop.
 */
#include "glib/main_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "main_loop_fixture.hpp"

namespace rururav::glib {
namespace {

using MainLoopTest = rururav::testing::MainLoopTest;

TEST_F(MainLoopTest, InvokeAndWaitFromAWorkerReturnsTheValueComputedOnTheLoop) {
    LoopGate gate;
    // run() runs the loop on the thread that calls it, so this thread's id is the one to expect
    // inside the callback.
    const auto loop_thread = std::this_thread::get_id();
    std::optional<int> got;
    bool ran_on_loop = false;
    std::thread worker([&] {
        got = gate.invoke_and_wait<int>([&] {
            ran_on_loop = std::this_thread::get_id() == loop_thread;
            return 42;
        });
        // Posted only once the value has arrived: the loop must keep running until then, or the
        // call could not be served.
        post([this] { quit(); });
    });
    run();
    worker.join();
    EXPECT_EQ(got, 42);
    EXPECT_TRUE(ran_on_loop);
}

TEST_F(MainLoopTest, InvokeAndWaitReturnsEmptyWhenTheLoopEndsWhileWaiting) {
    LoopGate gate;
    std::atomic<bool> started{false};
    // Starts with a value, so the empty result below must come from the call.
    std::optional<int> got = 1;
    // The loop is never run: only closing the gate can wake the worker.
    std::thread worker([&] {
        started = true;
        got = gate.invoke_and_wait<int>([] { return 7; });
    });
    while (!started) std::this_thread::yield();
    // Gives the worker time to get from setting the flag into the wait. If it is slower than that,
    // it meets a closed gate, which must give the same empty result.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate.close();
    worker.join();
    EXPECT_EQ(got, std::nullopt);
    // Once closed, a call does not even queue.
    EXPECT_EQ(gate.invoke_and_wait<int>([] { return 7; }), std::nullopt);
}

TEST_F(MainLoopTest, InvokeAndWaitHandsTheExceptionToTheWaiter) {
    LoopGate gate;
    std::string caught;
    std::thread worker([&] {
        // The lambda names its return type because a body that only throws would be deduced as
        // void, not int.
        try {
            (void)gate.invoke_and_wait<int>([]() -> int { throw std::runtime_error("no value"); });
        } catch (const std::exception& e) {
            caught = e.what();
        }
        post([this] { quit(); });
    });
    run();
    worker.join();
    EXPECT_EQ(caught, "no value");
}

TEST(LoopGateTest, WaitUntilEndsOnTheConditionTheGateOrTheDeadline) {
    using End = LoopGate::WaitEnd;
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        // The "notified" case changes the flag inside the callable passed to notify, not before
        // the call.
        std::function<void(LoopGate&, bool&)> act;  // from another thread, after a while
        End expected;
    };
    const Case cases[] = {
        {"notified", [](LoopGate& gate, bool& flag) { gate.notify([&] { flag = true; }); },
         End::Met},
        {"closed", [](LoopGate& gate, bool&) { gate.close(); }, End::Closed},
        {"nothing", [](LoopGate&, bool&) {}, End::TimedOut},
    };
    for (const auto& c : cases) {
        LoopGate gate;
        bool flag = false;
        std::thread other([&] {
            std::this_thread::sleep_for(20ms);
            c.act(gate, flag);
        });
        const auto start = std::chrono::steady_clock::now();
        // The event comes after about 20 ms and the deadline after 2 s, so the 1 s limit below
        // separates a real wake-up from a time-out, with room for a slow machine. The "nothing"
        // case waits the full 2 s.
        const auto end = gate.wait_until(start + 2s, [&] { return flag; });
        const auto waited = std::chrono::steady_clock::now() - start;
        // The thread uses the gate and the flag of this round, so it must end before they go out
        // of scope.
        other.join();
        EXPECT_EQ(end, c.expected) << c.name;
        // Woken by the event, not by the deadline (which only the last case reaches).
        if (c.expected != End::TimedOut) {
            EXPECT_LT(waited, 1s) << c.name;
        }
    }
}

TEST_F(MainLoopTest, PostedTaskThatThrowsIsReportedAndTheLoopGoesOn) {
    bool later_ran = false;
    ::testing::internal::CaptureStderr();
    // Queued before the task that quits, so an exception that stopped the loop or the queue would
    // leave later_ran false.
    post([] { throw std::runtime_error("the task broke"); });
    post([&] {
        later_ran = true;
        quit();
    });
    run();
    const std::string reported = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(later_ran);
    EXPECT_NE(reported.find("the task broke"), std::string::npos) << reported;
}

TEST_F(MainLoopTest, PostQueuesEvenOnTheLoopThreadAndKeepsOrder) {
    std::string order;
    // The outer task and "b" are queued before the loop starts. The outer task then queues "c"
    // behind "b" and adds "a", which gives "abc". If post ran its task at once on the loop thread,
    // "c" would come before "a".
    post([&] {
        post([&] {
            order += "c";
            quit();
        });
        order += "a";
    });
    post([&] { order += "b"; });
    run();
    EXPECT_EQ(order, "abc");
}

}  // namespace
}  // namespace rururav::glib
