#include "base/channel.hpp"
#include "base/task_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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

TEST(ChannelTest, BatchesKeepTheirOrderAmongSingleItems) {
    Channel<int> channel;
    std::thread producer([&] {
        std::vector<int> batch;
        int next = 0;
        for (int round = 0; round < 2000; ++round) {
            // Batches of 0 to 6 items between single pushes.
            for (int k = 0; k < round % 7; ++k) batch.push_back(next++);
            channel.push_all(batch);
            EXPECT_TRUE(batch.empty());
            channel.push(next++);
        }
        channel.close();
        batch = {1, 2};
        channel.push_all(batch);  // ignored after close
    });
    int expected = 0;
    for (auto items = channel.pop_all(); !items.empty(); items = channel.pop_all()) {
        for (int item : items) EXPECT_EQ(item, expected++);
    }
    producer.join();
    int pushed = 0;  // every batch item and every single push
    for (int round = 0; round < 2000; ++round) pushed += round % 7 + 1;
    EXPECT_EQ(expected, pushed);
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
