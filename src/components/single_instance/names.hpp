#pragma once

// The names under which a running instance is reached on the session bus, derived from the
// application identifier, and the parsing of this process's own command line. Pure functions.

#include <string>
#include <string_view>
#include <vector>

namespace rururav::single_instance {

inline constexpr std::string_view kBusNameSuffix = ".SingleInstance";
inline constexpr std::string_view kInterfaceName = "org.SingleInstance.DBus";
inline constexpr std::string_view kMethodName = "ExecuteCallback";

// Flag of RequestName that makes a request for a name with an owner fail at once instead of
// queueing. Replacement (1, 2) is never asked for, so an owner can never be displaced.
inline constexpr unsigned kRequestNameDoNotQueue = 4;

// The identifier followed by ".SingleInstance"; the identifier itself is kept unchanged.
[[nodiscard]] std::string bus_name_for(std::string_view identifier);

// "/" followed by the bus name with every "." replaced by "/" and then every "-" by "_". No second
// "/" is added when the replaced text already begins with one.
[[nodiscard]] std::string object_path_for(std::string_view bus_name);

// The introspection description of the served object: one interface with ExecuteCallback and its
// two "in" arguments, argv (as) and cwd (s).
[[nodiscard]] std::string introspection_xml();

// Splits the contents of a /proc/<pid>/cmdline file (arguments each ended by a NUL byte) into the
// arguments, program path first. Bytes that are not valid UTF-8 become U+FFFD. Empty arguments are
// kept; an empty input gives no arguments.
[[nodiscard]] std::vector<std::string> split_command_line(std::string_view raw);

}  // namespace rururav::single_instance
