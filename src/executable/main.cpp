// The rururav-bridge executable. A later launch in a session with a running instance only hands its
// command line over to it and ends: that takes one session-bus call, so it is done here before the
// application itself (toolkit, web engine, network and archive libraries, a few hundred MB of
// mappings) is loaded. Otherwise the application module carried inside this executable file is
// loaded and run; its single-instance guard still claims the name and decides, so two launches
// racing past this check end with one instance as before.

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "base/spawn.hpp"
#include "components/single_instance/guard.hpp"
#include "executable/early_options.hpp"
#include "executable/embedded_module.hpp"

int main(int argc, char** argv) {
    // The keeper of the bridge server is this file run again: it never gets further than this.
    rururav::keep_child_if_asked(argc, argv);
    // --version and --help are answered here, without a display and without a running instance.
    if (auto status = rururav::answer_early_options(
            std::span<const char* const>(argv + 1,
                                         static_cast<std::size_t>(argc > 0 ? argc - 1 : 0)),
            RURURAV_VERSION_TEXT, stdout))
        return *status;
    if (rururav::single_instance::hand_over_if_running(RURURAV_IDENTIFIER)) return 0;
    rururav::executable::run_embedded_module(RURURAV_VERSION_TEXT);  // never returns
}
