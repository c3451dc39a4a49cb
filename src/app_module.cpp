// Entry point of the application module, loaded and called by the rururav-bridge executable once
// no running instance took its launch over.

#include "app/run.hpp"

// The build this module belongs to; the executable refuses a module of another one.
extern "C" __attribute__((visibility("default"))) const char* const rururav_bridge_module_version =
    RURURAV_VERSION_TEXT;

extern "C" __attribute__((visibility("default"))) [[noreturn]] void rururav_bridge_run() {
    rururav::app::run();
}
