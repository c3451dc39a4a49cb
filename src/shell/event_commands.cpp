/*
 * Lets pages listen for events and send them to one window or to all. Each handler checks the
 * event name first, then works on the calling window's listeners or passes the payload to
 * emit_event. That function walks the application's windows and leaves it to deliver_event to
 * reach the listeners in each.
 */
#include "shell/event_commands.hpp"

#include "shell/app_core.hpp"
#include "shell/channel_message.hpp"
#include "shell/page_channel.hpp"
#include "shell/page_host.hpp"

namespace rururav::shell {

using nlohmann::json;

namespace {

Result<std::string> event_arg(const json& args) {
    auto name = RURURAV_TRY(command::arg<std::string>(args, "event"));
    if (!valid_event_name(name)) return fail("invalid event name: " + name);
    return name;
}

// The handler argument is the page's number for its callback, and negative integers are accepted.
// The returned listener id is what event_unlisten expects as event_id.
Result<json> event_listen(const command::Call& c) {
    auto name = RURURAV_TRY(event_arg(c.args));
    const auto handler = c.args.find("handler");
    if (handler == c.args.end() || !handler->is_number_integer())
        return fail("invalid args: `handler` must be a callback id");
    WindowState* state = RURURAV_TRY(page_host(c).window());
    auto id = RURURAV_TRY(add_listener(*state, name, handler->get<std::int64_t>()));
    return json(id);
}

Result<json> event_unlisten(const command::Call& c) {
    auto name = RURURAV_TRY(event_arg(c.args));
    const auto id = c.args.find("event_id");
    // Stricter than the callback id in event_listen: a negative number is refused here, before the
    // conversion to an unsigned type.
    if (id == c.args.end() || !id->is_number_unsigned())
        return fail("invalid args: `event_id` must be a listener id");
    WindowState* state = RURURAV_TRY(page_host(c).window());
    remove_listener(*state, name, id->get<std::uint64_t>());
    return json(nullptr);
}

// A missing payload is sent as null, so listeners cannot tell it from an explicit null.
json payload_of(const json& args) {
    const auto it = args.find("payload");
    return it == args.end() ? json(nullptr) : *it;
}

// The null target means every window, including the one that sent the event.
Result<json> event_emit(const command::Call& c) {
    auto name = RURURAV_TRY(event_arg(c.args));
    emit_event(*page_host(c).core(), nullptr, name, payload_of(c.args));
    return json(nullptr);
}

// A label that matches no window is not an error: nothing is delivered and the page still gets
// null.
Result<json> event_emit_to(const command::Call& c) {
    auto name = RURURAV_TRY(event_arg(c.args));
    auto target = RURURAV_TRY(command::arg<std::string>(c.args, "target"));
    emit_event(*page_host(c).core(), &target, name, payload_of(c.args));
    return json(nullptr);
}
}  // namespace

std::vector<command::NamedHandler> event_command_handlers() {
    using command::answer_with;
    return {
        {"plugin:event|listen", answer_with(event_listen)},
        {"plugin:event|unlisten", answer_with(event_unlisten)},
        {"plugin:event|emit", answer_with(event_emit)},
        {"plugin:event|emit_to", answer_with(event_emit_to)},
    };
}

void emit_event(AppCore& core, const std::string* target, const std::string& event,
                const json& payload) {
    for (auto& [label, state] : core.windows) {
        if (target && label != *target) continue;
        deliver_event(*state, event, payload);
    }
}

}  // namespace rururav::shell
