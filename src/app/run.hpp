#pragma once

namespace rururav::app {

// Assembles the application and runs it. Never returns: the process ends by Quit (0), by handing
// over to a running instance (0), by a restart after an update (0) or by a fatal start-up error
// (101).
[[noreturn]] void run();

}  // namespace rururav::app
