// An application module of another build: the entry points the executable looks for, with a
// version that is not the executable's. The executable must refuse it without calling it.

#include <cstdio>
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) const char* const rururav_bridge_module_version =
    "0.0.1-foreign";

extern "C" __attribute__((visibility("default"))) [[noreturn]] void rururav_bridge_run() {
    std::puts("the foreign module ran");
    std::exit(0);
}
