#include "app/server_slot.hpp"

#include <utility>

namespace rururav::app {

void ServerSlot::store(launcher::Child started) {
    std::lock_guard lock(mutex);
    child = std::move(started);
}

void ServerSlot::take_and_kill() {
    std::lock_guard lock(mutex);
    std::optional<launcher::Child> taken = std::exchange(child, std::nullopt);
    if (taken) (void)std::move(*taken).kill();
}

}  // namespace rururav::app
