#include "shell/restart.hpp"

#include <unistd.h>

#include <cstdio>

#include "base/spawn.hpp"
#include "base/stderr_line.hpp"
#include "shell/event_loop.hpp"
#include "shell/indicator.hpp"
#include "shell/page_channel.hpp"

namespace rururav::shell {

namespace {

void remove_private_files(AppCore& core) noexcept {
    if (core.tray) core.tray->remove_files();
    Indicator::remove_all_files();
    remove_channel_extension();
}

}  // namespace

void start_again_and_exit(AppCore& core) {
    // The new instance is not waited for; a failure to start it is reported and still ends this
    // one with 0.
    SpawnRequest request;
    request.program = core.executable;
    request.argv = core.arguments;
    if (auto started = spawn_process(request); !started) {
        stderr_line(stderr_tag::kNone,
                    "Failed to restart the application: " + started.error().message);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
}

void AppHandle::restart() const {
    if (m_core->on_main_thread()) {
        clean_up(*m_core);
        start_again_and_exit(*m_core);
    }
    request_exit(kRestartExitCode);
    for (;;) pause();
}

void AppHandle::exit_now(int status) const {
    remove_private_files(*m_core);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

}  // namespace rururav::shell
