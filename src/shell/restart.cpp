#include "shell/restart.hpp"

#include <unistd.h>

#include <cstdio>

#include "base/engine_environment.hpp"
#include "base/spawn.hpp"
#include "base/stderr_line.hpp"
#include "base/working_directory.hpp"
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
    // From an AppImage the new image is started as the desktop started this one: in the user's
    // directory and with the desktop's environment, from which its runtime sets up its own mount.
    // This process's working directory and paths lie in this image's mount, which goes away with
    // it: the new instance would take them for the user's.
    if (const auto directory = appimage_user_directory(); !directory.empty()) {
        request.working_directory = directory;
        request.environment = with_changes(environment_for_children(), appimage_host_environment());
    }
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
