#pragma once

#include <string_view>

// The executable file is the whole program: the application module (toolkit, web engine, network
// and archive libraries) travels inside it, in an ELF section that is not mapped when the
// executable starts. Replacing that one file therefore replaces the whole program, and a launch
// never meets parts of two versions: the module is read from the very file this process was
// started from, even when a newer one has taken its path since.
namespace rururav::executable {

// The section that holds the module; the build adds it to the linked executable with objcopy.
inline constexpr std::string_view kModuleSection = ".rururav_app";

// Copies the module out of this process's own executable file into memory, loads it from there
// and runs its entry point; never returns. On any failure prints why and ends the process with
// the fatal start-up status (101). `version` is this executable's; a module of any other version
// is refused without being run.
[[noreturn]] void run_embedded_module(std::string_view version);

}  // namespace rururav::executable
