#include "base/channel.hpp"
#include "base/task_runtime.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <string>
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

// A bounded channel tells its producer when the weight reaches the ceiling, and wakes it through
// room_fd() once the consumer has taken the weight back under it; batches stay within their limit.
TEST(ChannelTest, BoundedChannelSignalsRoomWhenTheConsumerCatchesUp) {
    Channel<std::string> channel(100, [](const std::string& s) { return s.size(); });
    ASSERT_GE(channel.room_fd(), 0);
    auto readable = [&] {
        pollfd p{channel.room_fd(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    };
    std::vector<std::string> batch(9, std::string(10, 'a'));
    channel.push_all(batch);
    EXPECT_TRUE(channel.has_room());
    channel.push(std::string(10, 'b'));
    EXPECT_EQ(channel.queued_weight(), 100u);
    EXPECT_FALSE(channel.has_room());  // arms room_fd
    EXPECT_FALSE(readable());
    // A batch takes whole items up to its limit, at least one.
    EXPECT_EQ(channel.pop_all(25).size(), 2u);
    EXPECT_EQ(channel.queued_weight(), 80u);
    EXPECT_TRUE(readable());
    channel.clear_room();
    EXPECT_FALSE(readable());
    EXPECT_TRUE(channel.has_room());
    channel.push(std::string(500, 'c'));  // never refused: the producer decides
    EXPECT_EQ(channel.pop_all(1).size(), 1u);
    auto rest = channel.pop_all();
    EXPECT_EQ(rest.size(), 8u);
    EXPECT_EQ(rest.back(), std::string(500, 'c'));
    EXPECT_EQ(channel.queued_weight(), 0u);
    // An unbounded channel always has room and no descriptor.
    Channel<int> unbounded;
    EXPECT_TRUE(unbounded.has_room());
    EXPECT_EQ(unbounded.room_fd(), -1);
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
