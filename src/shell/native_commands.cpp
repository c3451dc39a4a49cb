/*
 * Small helpers that the command handlers share to read JSON arguments, reach the calling window
 * and name new menu objects.
 */
#include "shell/native_commands.hpp"

#include "shell/page_host.hpp"

namespace rururav::shell {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxText = 4096;

}  // namespace

Result<WindowState*> caller_window(const command::Call& c) {
    return page_host(c).window();
}

Result<std::string> text_value(const json& value, const char* name) {
    if (!value.is_string())
        return fail(std::string("invalid args: `") + name + "` must be a string");
    auto text = value.get<std::string>();
    // Counts bytes, not characters: exactly 4096 pass.
    if (text.size() > kMaxText)
        return fail(std::string("invalid args: `") + name + "` is too long");
    return text;
}

Result<std::string> optional_text(const json& args, const char* name, std::string fallback) {
    const auto it = args.find(name);
    if (it == args.end() || it->is_null()) return fallback;
    return text_value(*it, name);
}

// The result refers into args or to a static empty object, so args must outlive it.
const json& options_of(const json& args) {
    static const json empty = json::object();
    const auto it = args.find("options");
    return it != args.end() && it->is_object() ? *it : empty;
}

std::string new_menu_id() {
    // One counter serves all callers, unlocked, hence main thread only; the first id is
    // "rururav-menu-1".
    static std::uint64_t next = 1;
    return "rururav-menu-" + std::to_string(next++);
}

}  // namespace rururav::shell
