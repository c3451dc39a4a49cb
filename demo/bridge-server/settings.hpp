#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace rururav::demo {

// The port the desktop application probes and shows.
inline constexpr std::uint16_t kDefaultPort = 9876;
// How long the server "starts up" before it reports ready, like a real server that first loads its
// configuration and looks for printers.
inline constexpr std::chrono::milliseconds kDefaultReadyDelay{300};

// What the server is told by its environment. The desktop application sets all four variables;
// started by hand, the server falls back to web mode on the default port and no config file.
struct Settings {
    std::string mode;                        // MODE; "web" when unset or empty
    std::uint16_t port = kDefaultPort;       // PORT; 0 asks the system for any free port
    std::optional<std::string> config_path;  // CONFIG_PATH exactly as given (bytes, not text)
    bool started_by_desktop = false;         // RURURAV_DESKTOP == "true"
    // RURURAV_DEMO_READY_DELAY_MS; lets tests and demos hold the server in its starting state.
    std::chrono::milliseconds ready_delay = kDefaultReadyDelay;
};

// Looks up one environment variable; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
[[nodiscard]] std::optional<std::string> process_env(const char* name);

// Decimal 0..65535, digits only. The error names the variable and the rejected text.
[[nodiscard]] Result<std::uint16_t> parse_port(std::string_view text);

[[nodiscard]] Result<Settings> settings_from_env(const EnvLookup& lookup = process_env);

}  // namespace rururav::demo
