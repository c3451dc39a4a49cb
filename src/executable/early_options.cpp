/*
 * Looks through the arguments for an option that can be answered with text alone, prints the
 * answer and returns the exit status, or returns nothing so that start-up goes on.
 */
#include "executable/early_options.hpp"

#include <string>

namespace rururav {

namespace {

constexpr std::string_view kUsage =
    "Usage: rururav-bridge [--version | --help]\n"
    "Rururav Bridge - Connect your 3D printers to Rururav.\n"
    "Starts the bridge server installed beside it, shows its dashboard at http://localhost:9876\n"
    "and lives in the system tray (Quit is in its menu). A later start brings the running\n"
    "window forward. The server's output goes to\n"
    "$XDG_DATA_HOME/com.rururav.bridge/bridge.log (~/.local/share by default).\n"
    "\n"
    "  --version  print the version and exit\n"
    "  --help     print this help and exit\n";

// Writes by length, as a view need not end in a null character, and flushes so the text is out
// before the caller goes on.
void print(std::FILE* out, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

}  // namespace

std::optional<int> answer_early_options(std::span<const char* const> arguments,
                                        std::string_view version, std::FILE* out) {
    for (const char* argument : arguments) {
        // A null entry ends the list, as in argv, and must not reach the string_view constructor.
        if (argument == nullptr) break;
        const std::string_view text(argument);
        if (text == "--") break;
        // Only the exact text matches; "--version=1" is passed over.
        if (text == "--version") {
            print(out, "rururav-bridge " + std::string(version) + "\n");
            return 0;
        }
        if (text == "--help") {
            print(out, kUsage);
            return 0;
        }
    }
    return std::nullopt;
}

}  // namespace rururav
