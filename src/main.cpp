// The rururav-bridge executable. A later launch in a session with a running instance only hands its
// command line over to it and ends: that takes one session-bus call, so it is done here before the
// application itself (toolkit, web engine, network and archive libraries, a few hundred MB of
// mappings) is loaded. Otherwise the application module beside this executable is loaded and run;
// its single-instance guard still claims the name and decides, so two launches racing past this
// check end with one instance as before.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

#include "components/single_instance/guard.hpp"
#include "early_options.hpp"

namespace {

// Status of a fatal start-up error, as for the application's own.
constexpr int kFatalStatus = 101;

[[noreturn]] void fatal(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::exit(kFatalStatus);
}

}  // namespace

int main(int argc, char** argv) {
    // --version and --help are answered here, without a display and without a running instance.
    if (auto status = rururav::answer_early_options(
            std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0)),
            RURURAV_VERSION_TEXT, stdout))
        return *status;
    if (rururav::single_instance::hand_over_if_running(RURURAV_IDENTIFIER)) return 0;

    // The module is looked up beside the executable only (symbolic links resolved), never on a
    // library search path.
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) fatal("cannot find the application's own executable: " + error.message());
    const std::filesystem::path module = exe.parent_path() / RURURAV_APP_MODULE;
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        fatal("cannot load the application from " + module.string() + ": " +
              (why ? why : "unknown error"));
    }
    // A module of another build (an executable replaced on its own) is refused rather than run.
    const auto* version =
        static_cast<const char* const*>(::dlsym(handle, "rururav_bridge_module_version"));
    if (version == nullptr || std::string(*version) != RURURAV_VERSION_TEXT) {
        fatal("the application module " + module.string() +
              " does not belong to this executable (version " + RURURAV_VERSION_TEXT + ")");
    }
    using Entry = void (*)();
    auto* entry = reinterpret_cast<Entry>(::dlsym(handle, "rururav_bridge_run"));
    if (entry == nullptr)
        fatal("the application module " + module.string() + " has no entry point");
    entry();  // never returns
    return kFatalStatus;
}
