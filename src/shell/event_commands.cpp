#include "shell/event_commands.hpp"

#include "shell/app_core.hpp"
#include "shell/ipc.hpp"
#include "shell/ipc_message.hpp"

namespace rururav::shell {

using nlohmann::json;

namespace {

Result<std::string> event_arg(const json& args) {
    auto name = RURURAV_TRY(command::arg<std::string>(args, "event"));
    if (!valid_event_name(name)) return fail("invalid event name: " + name);
    return name;
}

Result<json> event_listen(const CommandCall& c) {
    auto name = RURURAV_TRY(event_arg(c.args));
    const auto handler = c.args.find("handler");
    if (handler == c.args.end() || !handler->is_number_integer())
        return fail("invalid args: `handler` must be a callback id");
    WindowState* state = c.core->find_window(c.window_label);
    if (!state) return fail("window not found: " + c.window_label);
    auto id = RURURAV_TRY(add_listener(*state, name, handler->get<std::int64_t>()));
    return json(id);
}

Result<json> event_unlisten(const CommandCall& c) {
    auto name = RURURAV_TRY(event_arg(c.args));
    const auto id = c.args.find("event_id");
    if (id == c.args.end() || !id->is_number_unsigned())
        return fail("invalid args: `event_id` must be a listener id");
    WindowState* state = c.core->find_window(c.window_label);
    if (!state) return fail("window not found: " + c.window_label);
    remove_listener(*state, name, id->get<std::uint64_t>());
    return json(nullptr);
}

json payload_of(const json& args) {
    const auto it = args.find("payload");
    return it == args.end() ? json(nullptr) : *it;
}

Result<json> event_emit(const CommandCall& c) {
    auto name = RURURAV_TRY(event_arg(c.args));
    emit_event(*c.core, nullptr, name, payload_of(c.args));
    return json(nullptr);
}

Result<json> event_emit_to(const CommandCall& c) {
    auto name = RURURAV_TRY(event_arg(c.args));
    auto target = RURURAV_TRY(command::arg<std::string>(c.args, "target"));
    emit_event(*c.core, &target, name, payload_of(c.args));
    return json(nullptr);
}
}  // namespace

const SyncCommandList& event_command_handlers() {
    static const SyncCommandList handlers = {
        {"plugin:event|listen", event_listen},
        {"plugin:event|unlisten", event_unlisten},
        {"plugin:event|emit", event_emit},
        {"plugin:event|emit_to", event_emit_to},
    };
    return handlers;
}

void emit_event(AppCore& core, const std::string* target, const std::string& event,
                const json& payload) {
    for (auto& [label, state] : core.windows) {
        if (target && label != *target) continue;
        deliver_event(*state, event, payload);
    }
}

}  // namespace rururav::shell
