#include "glib/main_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "main_loop_fixture.hpp"

namespace rururav::glib {
namespace {

using MainLoopTest = rururav::testing::MainLoopTest;

TEST_F(MainLoopTest, InvokeAndWaitFromAWorkerReturnsTheValueComputedOnTheLoop) {
    LoopGate gate;
    const auto loop_thread = std::this_thread::get_id();
    std::optional<int> got;
    bool ran_on_loop = false;
    std::thread worker([&] {
        got = gate.invoke_and_wait<int>([&] {
            ran_on_loop = std::this_thread::get_id() == loop_thread;
            return 42;
        });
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
    std::optional<int> got = 1;
    // The loop is never run: only closing the gate can wake the worker.
    std::thread worker([&] {
        started = true;
        got = gate.invoke_and_wait<int>([] { return 7; });
    });
    while (!started) std::this_thread::yield();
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

TEST_F(MainLoopTest, PostedTaskThatThrowsIsReportedAndTheLoopGoesOn) {
    bool later_ran = false;
    ::testing::internal::CaptureStderr();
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
