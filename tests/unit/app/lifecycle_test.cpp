/*
 * Checks how on_run_event treats a ServerSlot: an exit request is refused, Ready leaves a stored
 * child running, and Exit takes the child out and kills it. The second test puts a real process in
 * the slot but keeps its event channel. After the kill it reads the termination from that channel.
 */
#include "app/lifecycle.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "components/launcher/launcher.hpp"
#include "shell/app.hpp"

namespace rururav::app {
namespace {

// Signal 0 only probes, and it still succeeds on a killed child until that child is reaped. So
// this polls 200 times, 25 ms apart, for about five seconds.
bool process_gone(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        if (::kill(pid, 0) != 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

TEST(LifecycleTest, EveryExitRequestIsRefused) {
    ServerSlot slot;
    for (std::optional<int> code :
         {std::optional<int>(), std::optional<int>(0), std::optional<int>(1),
          std::optional<int>(shell::kRestartExitCode)}) {
        shell::RunEvent event(shell::RunEventKind::ExitRequested, code);
        on_run_event(slot, event);
        EXPECT_TRUE(event.exit_prevented());
    }
}

TEST(LifecycleTest, ExitEmptiesTheSlotAndKillsTheServer) {
    auto waiting = launcher::Command("/bin/cat").spawn();  // blocks on its never-written stdin
    ASSERT_TRUE(waiting) << waiting.error().message;
    // Read before the child is moved into the slot.
    const pid_t pid = waiting->child.pid();
    ServerSlot slot;
    slot.store(std::move(waiting->child));

    shell::RunEvent ready(shell::RunEventKind::Ready);
    on_run_event(slot, ready);
    EXPECT_EQ(::kill(pid, 0), 0) << "only the exit event kills the server";

    shell::RunEvent exit(shell::RunEventKind::Exit);
    on_run_event(slot, exit);
    EXPECT_TRUE(process_gone(pid));
    // The termination reached the event stream as a kill by SIGKILL.
    std::optional<launcher::Terminated> terminated;
    while (auto event = waiting->events->pop())
        if (auto* t = std::get_if<launcher::Terminated>(&*event)) terminated = *t;
    ASSERT_TRUE(terminated);
    EXPECT_EQ(terminated->signal, SIGKILL);

    // A second exit finds the slot empty and does nothing.
    shell::RunEvent again(shell::RunEventKind::Exit);
    on_run_event(slot, again);
}

}  // namespace
}  // namespace rururav::app
