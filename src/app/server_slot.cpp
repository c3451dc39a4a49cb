/*
 * Keeps the child and its output log as a pair, so whoever takes the child also gets the log to
 * wait for.
 */
#include "app/server_slot.hpp"

#include <utility>

namespace rururav::app {

void ServerSlot::store(launcher::Child started, std::shared_ptr<OutputLogDone> log) {
    std::lock_guard lock(mutex);
    child = std::move(started);
    log_done = std::move(log);
}

void ServerSlot::take_and_kill(std::chrono::milliseconds log_wait) {
    std::shared_ptr<OutputLogDone> log;
    {
        std::lock_guard lock(mutex);
        // Leaves the slot empty, so a second call returns without another kill or wait.
        std::optional<launcher::Child> taken = std::exchange(child, std::nullopt);
        if (!taken) return;
        (void)std::move(*taken).kill();
        log = std::exchange(log_done, nullptr);
    }
    if (log) (void)log->wait_for(log_wait);
}

}  // namespace rururav::app
