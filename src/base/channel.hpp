#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>

#include "base/unique_fd.hpp"

namespace rururav {

// A multi-producer queue whose consumer blocks until an item arrives or the channel is closed.
// Thread-safe. After close(), pop() drains what is left and then yields nullopt.
//
// Unbounded by default. A bounded channel weighs each item and counts the weight of what is
// queued; pushes are never refused or blocked (the producer owns the decision), but a producer
// that finds no room (has_room() false) can wait for the consumer by polling room_fd(), which
// becomes readable once the consumer has brought the weight back under the ceiling.
template <typename T>
class Channel {
public:
    using Weight = std::function<std::size_t(const T&)>;

    Channel() = default;

    // Bounded: `ceiling` is the queued weight at which has_room() turns false.
    Channel(std::size_t ceiling, Weight weight)
        : m_ceiling(ceiling),
          m_weight(std::move(weight)),
          m_room(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    void push(T item) {
        {
            std::lock_guard lock(m_mutex);
            if (m_closed) return;
            m_queued += weigh(item);
            m_items.push_back(std::move(item));
        }
        m_ready.notify_one();
    }

    // Queues every item of items in order with one lock and one wake-up; items is left empty.
    template <typename Container>
    void push_all(Container& items) {
        if (items.empty()) return;
        {
            std::lock_guard lock(m_mutex);
            if (!m_closed) {
                for (auto& item : items) {
                    m_queued += weigh(item);
                    m_items.push_back(std::move(item));
                }
            }
        }
        items.clear();
        m_ready.notify_one();
    }

    void close() {
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
        }
        m_ready.notify_all();
    }

    [[nodiscard]] std::optional<T> pop() {
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [&] { return !m_items.empty() || m_closed; });
        if (m_items.empty()) return std::nullopt;
        T item = std::move(m_items.front());
        m_items.pop_front();
        released(weigh(item));
        return item;
    }

    // Waits like pop() and takes the queued items in order, as many as fit in max_weight (at least
    // one): one lock and one wake-up for a whole backlog. Empty once the channel is closed and
    // drained.
    [[nodiscard]] std::deque<T> pop_all(
        std::size_t max_weight = std::numeric_limits<std::size_t>::max()) {
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [&] { return !m_items.empty() || m_closed; });
        std::deque<T> items;
        if (max_weight == std::numeric_limits<std::size_t>::max() || !m_weight) {
            items.swap(m_items);
            released(m_queued);
            return items;
        }
        std::size_t taken = 0;
        while (!m_items.empty()) {
            const std::size_t w = weigh(m_items.front());
            if (!items.empty() && taken + w > max_weight) break;
            taken += w;
            items.push_back(std::move(m_items.front()));
            m_items.pop_front();
        }
        released(taken);
        return items;
    }

    // Bounded channels: true while the queued weight is under the ceiling. When it returns false,
    // room_fd() is armed: it turns readable once the consumer has taken the weight back under the
    // ceiling (read it to clear it). Always true for an unbounded channel.
    [[nodiscard]] bool has_room() {
        if (!m_weight) return true;
        std::lock_guard lock(m_mutex);
        if (m_queued < m_ceiling) return true;
        m_producer_waits = true;
        return false;
    }

    // The descriptor described at has_room(); -1 for an unbounded channel. Owned by the channel.
    [[nodiscard]] int room_fd() const noexcept { return m_room.get(); }

    // Clears a readable room_fd().
    void clear_room() noexcept {
        std::uint64_t count = 0;
        if (m_room) (void)!::read(m_room.get(), &count, sizeof count);
    }

    // The weight queued now (0 for an unbounded channel).
    [[nodiscard]] std::size_t queued_weight() {
        std::lock_guard lock(m_mutex);
        return m_queued;
    }

private:
    std::size_t weigh(const T& item) const { return m_weight ? m_weight(item) : 0; }

    // Under m_mutex.
    void released(std::size_t weight) {
        m_queued -= weight;
        if (m_producer_waits && m_queued < m_ceiling) {
            m_producer_waits = false;
            const std::uint64_t one = 1;
            (void)!::write(m_room.get(), &one, sizeof one);
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<T> m_items;
    bool m_closed = false;
    const std::size_t m_ceiling = std::numeric_limits<std::size_t>::max();
    const Weight m_weight;
    UniqueFd m_room;
    std::size_t m_queued = 0;
    bool m_producer_waits = false;
};

}  // namespace rururav
