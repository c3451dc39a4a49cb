#include "base/channel.hpp"
#include "base/task_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace rururav {
namespace {

TEST(ChannelTest, DeliversInOrderAcrossThreadsAndDrainsAfterClose) {
    Channel<int> channel;
    std::thread producer([&] {
        for (int i = 0; i < 10000; ++i) channel.push(i);
        channel.close();
    });
    int expected = 0;
    while (auto item = channel.pop()) EXPECT_EQ(*item, expected++);
    producer.join();
    EXPECT_EQ(expected, 10000);
    channel.push(1);  // ignored after close
    EXPECT_FALSE(channel.pop().has_value());
}

TEST(TaskRuntimeTest, BlockedTaskDoesNotHoldUpOthers) {
    Channel<int> gate;
    Channel<int> done;
    TaskRuntime::shared().spawn([&] {
        auto v = gate.pop();  // blocks until the second task has run
        done.push(v.value_or(-1));
    });
    TaskRuntime::shared().spawn([&] { gate.push(7); });
    EXPECT_EQ(done.pop(), 7);
}

}  // namespace
}  // namespace rururav
