#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace rururav {

// An unbounded multi-producer queue whose consumer blocks until an item arrives or the channel is
// closed. Thread-safe. After close(), pop() drains what is left and then yields nullopt.
template <typename T>
class Channel {
public:
    void push(T item) {
        {
            std::lock_guard lock(m_mutex);
            if (m_closed) return;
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
                for (auto& item : items) m_items.push_back(std::move(item));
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
        return item;
    }

    // Waits like pop() and takes every queued item at once, in order: one lock and one wake-up for a
    // whole backlog. Empty once the channel is closed and drained.
    [[nodiscard]] std::deque<T> pop_all() {
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [&] { return !m_items.empty() || m_closed; });
        std::deque<T> items;
        items.swap(m_items);
        return items;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<T> m_items;
    bool m_closed = false;
};

}  // namespace rururav
