/*
 * Builds the tray icon and its menu, and carries out what the user picks there. The entry ids tie
 * the two halves together: on_menu_event() compares the same strings that build_tray() gives the
 * entries, and the status texts reach their entry through the id "status".
 */
#include "app/tray_menu.hpp"

#include "app/lifecycle.hpp"
#include "app/paths.hpp"
#include "app/shell_adapter.hpp"
#include "components/opener/opener.hpp"
#include "shell/image.hpp"

namespace rururav::app {

namespace {

constexpr std::string_view kProductName = "Rururav Bridge";

shell::Image choose_icon(shell::AppHandle& app) {
    ShellAdapter port(app);
    const auto path = resolve_resource_dir(port) / "resources" / "icons" / "tray-dark.png";
    std::error_code ec;
    // With the error_code overload a failed lookup counts as a missing file instead of throwing,
    // and the context's icon is used.
    if (std::filesystem::exists(path, ec)) {
        // A file that exists but cannot be loaded also falls through to the context's icon.
        if (auto image = shell::load_image(path)) return std::move(*image);
    }
    return app.context().icon;
}

std::string dashboard_url() { return "http://localhost:" + std::to_string(kBridgePort); }

}  // namespace

Result<std::shared_ptr<ServerStatus>> build_tray(shell::AppHandle& app,
                                                 std::shared_ptr<ServerSlot> slot) {
    // The status entry's texts come from the status alone; a text that cannot be set is dropped.
    auto status = ServerStatus::create(
        [app](std::function<void()> fn) { app.post(std::move(fn)); },
        [item = app.menu_item("status")](const std::string& text) { (void)item.set_text(text); });
    using shell::MenuEntry;
    shell::TrayOptions options;
    // An id without a branch in on_menu_event(), such as "title", does nothing there.
    options.menu = {
        MenuEntry::item("title", std::string(kProductName), false),
        MenuEntry::item("status", status->text(), false),
        MenuEntry::separator(),
        MenuEntry::item("open_dashboard", "Open Dashboard", true),
        MenuEntry::item("open_browser", "Open in Browser", true),
        MenuEntry::separator(),
        MenuEntry::item("quit", "Quit", true),
    };
    options.icon = choose_icon(app);
    options.icon_is_template = true;
    options.tooltip = std::string(kProductName);
    // The handler shares ownership of the slot, which is still empty now: setup_action stores the
    // child after the tray is built.
    options.on_menu_event = [slot](shell::AppHandle& handle, const std::string& id) {
        on_menu_event(handle, *slot, id);
    };
    // A failure returns from here, and setup_action then stops before it launches the server.
    RURURAV_TRY(app.build_tray(std::move(options)));
    return status;
}

void on_menu_event(shell::AppHandle& app, ServerSlot& slot, const std::string& id) {
    if (id == "open_dashboard") {
        // Without a main window the choice has no effect.
        if (auto window = app.get_window(kMainWindow)) {
            (void)window->show();
            (void)window->set_focus();
        }
    } else if (id == "open_browser") {
        (void)opener::open_url(dashboard_url());
    } else if (id == "quit") {
        quit(app, slot);
    }
}

}  // namespace rururav::app
