// The rururav-bridge executable. A later launch in a session with a running instance only hands its
// command line over to it and ends: that takes one session-bus call, so it is done here before the
// application itself (toolkit, web engine, network and archive libraries, a few hundred MB of
// mappings) is loaded. Otherwise the application module carried inside this executable file is
// loaded and run; its single-instance guard still claims the name and decides, so two launches
// racing past this check end with one instance as before.

#include "components/single_instance/guard.hpp"
#include "launch/embedded_module.hpp"

int main() {
    if (rururav::single_instance::hand_over_if_running(RURURAV_IDENTIFIER)) return 0;
    rururav::launch::run_embedded_module(RURURAV_VERSION_TEXT);  // never returns
}
