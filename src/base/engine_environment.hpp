#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rururav {

// Variables meant for the web engine inside this process only. The engine's UI-side
// memory-pressure monitor wakes every few seconds for the life of the process to read the
// system's memory figures (1.4 ms of CPU per poll measured here, a third of what the UI process
// spends while the window is hidden); one local dashboard does not need it, so it is switched
// off, unless the user has set the variable either way.
//
// Sets those variables that the user has not set and remembers which it set. Call once, before
// any other thread exists (setenv is not safe beside other threads).
void set_engine_environment();

// Whether `name` is a variable that set_engine_environment set: no program this process starts
// (the bridge server, a browser, a package tool, a restarted instance) inherits it.
[[nodiscard]] bool is_engine_only_variable(std::string_view name) noexcept;

// The names of the variables that set_engine_environment set.
[[nodiscard]] std::vector<std::string> engine_only_variables();

// This process's environment as NAME=value entries, without the engine-only variables: what a
// program this process starts inherits.
[[nodiscard]] std::vector<std::string> environment_for_children();

}  // namespace rururav
