#pragma once

#include <mutex>
#include <optional>

#include "components/launcher/launcher.hpp"

namespace rururav::app {

// The running bridge-server child, shared by the setup action (store), Quit and the exit handling
// (take and kill). Any thread; the mutex is held only for one store or one take-and-kill and no
// other lock is taken meanwhile.
struct ServerSlot {
    std::mutex mutex;
    std::optional<launcher::Child> child;

    void store(launcher::Child started);

    // Empties the slot and sends SIGKILL to the child it held, if any; a failed kill is ignored.
    void take_and_kill();
};

}  // namespace rururav::app
