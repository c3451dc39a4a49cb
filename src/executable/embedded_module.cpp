#include "executable/embedded_module.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/elf_section.hpp"
#include "base/error.hpp"
#include "base/stderr_line.hpp"
#include "base/unique_fd.hpp"

namespace rururav::executable {

namespace {

// Status of a fatal start-up error, as for the application's own.
constexpr int kFatalStatus = 101;

[[noreturn]] void fatal(const std::string& message) {
    std::fflush(stdout);
    stderr_line(stderr_tag::kNone, message);
    std::exit(kFatalStatus);
}

}  // namespace

void run_embedded_module(std::string_view version) {
    // /proc/self/exe opens the file this process was started from, whatever now lies at its path.
    UniqueFd self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    if (!self) {
        fatal("cannot open the application's own executable: " +
              Error::from_system(errno).message);
    }
    auto section = find_elf_section(self.get(), kModuleSection);
    if (!section) fatal("cannot read the application's own executable: " + section.error().message);
    if (!*section || !(*section)->has_bytes || (*section)->size == 0) {
        fatal("the executable carries no application module (no " + std::string(kModuleSection) +
              " section)");
    }

    // The module is loaded from an anonymous in-memory file, which the loader maps like any other.
    UniqueFd memory(::memfd_create("rururav-bridge-app", MFD_CLOEXEC));
    if (!memory) fatal("cannot load the application: " + Error::from_system(errno).message);
    if (auto copied = copy_elf_section(self.get(), **section, memory.get()); !copied) {
        fatal("cannot load the application: " + copied.error().message);
    }
    self.reset();
    const std::string path = "/proc/self/fd/" + std::to_string(memory.get());
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        fatal(std::string("cannot load the application: ") + (why ? why : "unknown error"));
    }
    // The mapping keeps the in-memory file alive; the descriptor is not needed any more and must
    // not reach the bridge server or a restarted instance.
    memory.reset();

    const auto* module_version =
        static_cast<const char* const*>(::dlsym(handle, "rururav_bridge_module_version"));
    if (module_version == nullptr || *module_version != version) {
        fatal("the application module inside the executable does not belong to it (version " +
              std::string(version) + ")");
    }
    using Entry = void (*)();
    auto* entry = reinterpret_cast<Entry>(::dlsym(handle, "rururav_bridge_run"));
    if (entry == nullptr) fatal("the application module inside the executable has no entry point");
    entry();  // never returns
    std::exit(kFatalStatus);
}

}  // namespace rururav::executable
