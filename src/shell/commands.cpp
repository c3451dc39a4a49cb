/*
 * Builds the table of the shell's commands and holds the handlers for application details and for
 * closing resources. These handlers return a result directly, and answer_with adapts them to the
 * handler form the table takes. They reach the application through the call's page host, while
 * shell_command_table gathers their list with those of the event, path, window, image, menu and
 * tray commands. Components' handlers join the application's table later through
 * AppHandle::add_commands.
 */
#include "shell/commands.hpp"

#include "shell/app_core.hpp"
#include "shell/event_commands.hpp"
#include "shell/native_commands.hpp"
#include "shell/page_host.hpp"
#include "shell/path_commands.hpp"
#include "shell/window_commands.hpp"

namespace rururav::shell {

using command::Json;

namespace {

// The version of this desktop shell, reported by plugin:app|app_shell_version. It moves with the
// shell's own interface, not with the product.
constexpr std::string_view kShellVersion = "1.0.0";

Result<Json> app_name(const command::Call& c) {
    return Json(page_host(c).core()->context.product_name);
}
Result<Json> app_version(const command::Call& c) {
    return Json(page_host(c).core()->context.version);
}
Result<Json> app_identifier(const command::Call& c) {
    return Json(page_host(c).core()->context.identifier);
}
Result<Json> app_shell_version(const command::Call&) {
    return Json(std::string(kShellVersion));
}
// Answers null whatever the arguments are and registers nothing; both listener commands of the app
// plugin use it.
Result<Json> app_ack(const command::Call&) {
    return Json(nullptr);
}

// Releases through the call's host, so the id is looked up for the page that made the call. A
// refused release is reported as an error naming the id.
Result<Json> resources_close(const command::Call& c) {
    const auto rid = RURURAV_TRY(command::arg<command::ResourceId>(c.args, "rid"));
    if (!c.host->release(rid.value))
        return fail("no resource with id " + std::to_string(rid.value));
    return Json(nullptr);
}

std::vector<command::NamedHandler> app_command_handlers() {
    using command::answer_with;
    return {
        {"plugin:app|name", answer_with(app_name)},
        {"plugin:app|version", answer_with(app_version)},
        {"plugin:app|identifier", answer_with(app_identifier)},
        {"plugin:app|app_shell_version", answer_with(app_shell_version)},
        {"plugin:app|register_listener", answer_with(app_ack)},
        {"plugin:app|remove_listener", answer_with(app_ack)},
        {"plugin:resources|close", answer_with(resources_close)},
    };
}

}  // namespace

command::Table shell_command_table() {
    command::Table table;
    table.add(app_command_handlers());
    table.add(event_command_handlers());
    table.add(path_command_handlers());
    table.add(window_command_handlers());
    table.add(image_command_handlers());
    table.add(menu_command_handlers());
    table.add(tray_command_handlers());
    return table;
}

// The handlers are moved into the table held by the shared core, so every copy of the handle adds
// to the same table.
void AppHandle::add_commands(std::vector<command::NamedHandler> handlers) const {
    m_core->commands.add(std::move(handlers));
}

}  // namespace rururav::shell
