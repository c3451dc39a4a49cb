/*
 * Sets one variable in this process's environment and keeps it out of the environment handed to
 * child programs. A single flag records whether the variable was set here, and the queries all
 * rest on it: a value that came from the user leaves the flag false and is passed on like any
 * other entry.
 */
#include "base/engine_environment.hpp"

#include <atomic>
#include <cstdlib>

extern char** environ;

namespace rururav {

namespace {

constexpr std::string_view kMemoryPressureMonitor = "WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR";

// Written once before other threads exist, read from any thread afterwards.
std::atomic<bool> g_monitor_set_here{false};

}  // namespace

void set_engine_environment() {
    if (std::getenv(kMemoryPressureMonitor.data()) != nullptr) return;
    if (::setenv(kMemoryPressureMonitor.data(), "1", 0) == 0) g_monitor_set_here.store(true);
}

bool is_engine_only_variable(std::string_view name) noexcept {
    return name == kMemoryPressureMonitor && g_monitor_set_here.load();
}

std::vector<std::string> engine_only_variables() {
    if (!g_monitor_set_here.load()) return {};
    return {std::string(kMemoryPressureMonitor)};
}

std::vector<std::string> environment_for_children() {
    std::vector<std::string> entries;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        // An entry without '=' gives npos, so the whole entry is compared as the name.
        if (is_engine_only_variable(entry.substr(0, entry.find('=')))) continue;
        entries.emplace_back(entry);
    }
    return entries;
}

}  // namespace rururav
