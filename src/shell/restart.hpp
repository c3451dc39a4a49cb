#pragma once

// The two ways out that skip the orderly end of the loop: starting the program again, and ending
// at once.

#include "shell/app_core.hpp"

namespace rururav::shell {

// Starts the executable recorded at start again with the same arguments, without waiting for it,
// and ends this process with status 0 (also when the new one could not be started: that is said
// on standard error). Called once the windows are gone.
[[noreturn]] void start_again_and_exit(AppCore& core);

}  // namespace rururav::shell
