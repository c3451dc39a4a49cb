#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "app/output_log.hpp"
#include "components/launcher/launcher.hpp"

namespace rururav::app {

// How long stopping the server waits for the output log to write the server's termination line
// (and what was queued before it) before the process ends anyway.
inline constexpr std::chrono::milliseconds kLogDrainWait{5000};

// The running bridge-server child, shared by the setup action (store), Quit, the ending signals and
// the exit handling (take and kill). Any thread; the mutex is held only for one store or one
// take-and-kill and no other lock is taken meanwhile.
struct ServerSlot {
    std::mutex mutex;
    std::optional<launcher::Child> child;
    // The output log of that child, once it runs.
    std::shared_ptr<OutputLogDone> log_done;

    void store(launcher::Child started, std::shared_ptr<OutputLogDone> log = nullptr);

    // Empties the slot and sends SIGKILL to the child it held (and its process group), if any; a
    // failed kill is ignored. Then waits, without the lock and at most log_wait, until the output
    // log has written the child's termination line, so a Quit or a logout loses no line.
    void take_and_kill(std::chrono::milliseconds log_wait = kLogDrainWait);
};

}  // namespace rururav::app
