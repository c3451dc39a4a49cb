/*
 * Builds one Settings value from environment variables read through a lookup function, so a caller
 * can pass its own source instead of the process environment. Empty text counts like an unset
 * variable, and the first malformed number ends the reading with an error instead of settings.
 */
#include "settings.hpp"

#include <charconv>
#include <cstdlib>

namespace rururav::demo {

std::optional<std::string> process_env(const char* name) {
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
}

Result<std::uint16_t> parse_port(std::string_view text) {
    unsigned value = 0;
    const char* first = text.data();
    const char* last = first + text.size();
    const auto [end, ec] = std::from_chars(first, last, value);
    // Trailing characters, as in "80x", leave end short of last. 70000 fits unsigned, so the
    // explicit limit is what rejects it and keeps the cast below lossless.
    if (ec != std::errc{} || end != last || value > 65535) {
        return fail("PORT must be a number from 0 to 65535, got \"" + std::string(text) + "\"");
    }
    return static_cast<std::uint16_t>(value);
}

Result<Settings> settings_from_env(const EnvLookup& lookup) {
    Settings settings;
    settings.mode = lookup("MODE").value_or("");
    if (settings.mode.empty()) settings.mode = "web";
    if (const auto port = lookup("PORT"); port && !port->empty()) {
        auto parsed = parse_port(*port);
        if (!parsed) return fail(parsed.error());
        settings.port = *parsed;
    }
    if (auto path = lookup("CONFIG_PATH"); path && !path->empty()) {
        settings.config_path = std::move(*path);
    }
    // An unset variable gives nullopt, which never equals a held string; "1" or "TRUE" also leaves
    // this false.
    settings.started_by_desktop = lookup("RURURAV_DESKTOP") == std::optional<std::string>("true");
    if (const auto delay = lookup("RURURAV_DEMO_READY_DELAY_MS"); delay && !delay->empty()) {
        unsigned long value = 0;
        const char* last = delay->data() + delay->size();
        const auto [end, ec] = std::from_chars(delay->data(), last, value);
        if (ec != std::errc{} || end != last || value > 86'400'000) {
            return fail(
                "RURURAV_DEMO_READY_DELAY_MS must be a number of milliseconds up to a day, "
                "got \"" +
                *delay + "\"");
        }
        settings.ready_delay = std::chrono::milliseconds(value);
    }
    return settings;
}

}  // namespace rururav::demo
