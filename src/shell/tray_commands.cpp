// The tray commands: tray icons of the page's own, beside the application's, with their icon,
// menu, tooltip and title. Main thread only.

#include <unistd.h>

#include <filesystem>

#include "glib/object_ptr.hpp"
#include "shell/app_core.hpp"
#include "shell/image.hpp"
#include "shell/indicator.hpp"
#include "shell/menu.hpp"
#include "shell/native_commands.hpp"
#include "shell/page_host.hpp"

namespace rururav::shell {

using nlohmann::json;

namespace {

// A tray icon of the page's own, beside the application's. Its menu is kept in step with the
// menu model; its items' events go to the page like those of any other menu.
class PageTray final : public Resource, public MenuDisplay {
public:
    // The override call inside the constructor is sound because the class is final and every
    // member is already initialised. It gives the indicator a menu from the start: m_menu is still
    // null here, so that menu is an empty one.
    PageTray(std::weak_ptr<AppCore> core, std::string id, std::unique_ptr<Indicator> indicator)
        : m_core(std::move(core)), m_id(std::move(id)), m_indicator(std::move(indicator)) {
        rebuild();
    }

    // Builds a whole new widget from the current model instead of patching the old one, so every
    // change to the model ends in the same state. With no model the indicator gets an empty GTK
    // menu.
    void rebuild() override {
        GtkWidget* widget =
            m_menu ? build_menu_widget(*m_menu, m_core, false, nullptr) : gtk_menu_new();
        // A new GTK widget starts with a floating reference. Sinking it makes m_widget an owner,
        // which keeps the raw pointer valid for the call below; the assignment also drops this
        // object's reference to the previous widget.
        m_widget = glib::ObjectPtr<GtkWidget>::adopt_sink(widget);
        m_indicator->set_menu(GTK_MENU(widget));
    }

    [[nodiscard]] const std::string& id() const noexcept { return m_id; }
    Indicator& indicator() noexcept { return *m_indicator; }
    // A null menu is allowed and takes the place of the old items with an empty menu.
    void set_menu(std::shared_ptr<MenuNode> menu) {
        m_menu = std::move(menu);
        rebuild();
    }
    // Kept here because setting another icon needs the text again: tray_set_icon passes it along
    // with the new image.
    std::string tooltip;
    bool icon_as_template = false;
    bool menu_on_left_click = true;

private:
    // Weak, so a tray icon that the page leaves open does not keep the application core alive.
    std::weak_ptr<AppCore> m_core;
    std::string m_id;
    std::unique_ptr<Indicator> m_indicator;
    std::shared_ptr<MenuNode> m_menu;
    glib::ObjectPtr<GtkWidget> m_widget;
};

// Searches the resources of one window only, so two windows may each have a tray icon with the
// same id. The cast passes over resources of other kinds. Within a window the first match is the
// sole one, since tray_new refuses an id already in use.
std::optional<std::uint32_t> tray_by_id(WindowState& state, std::string_view id) {
    for (const auto& [rid, resource] : page_resources(state))
        if (auto* tray = dynamic_cast<PageTray*>(resource.get()); tray && tray->id() == id)
            return rid;
    return std::nullopt;
}

// The shared pointer keeps the tray alive for as long as the calling command uses it.
Result<std::shared_ptr<PageTray>> tray_arg(const command::Call& c) {
    auto rid = RURURAV_TRY(command::arg<command::ResourceId>(c.args, "rid")).value;
    return resource_as<PageTray>(c, rid, "tray icon");
}

// Refuses a node that cannot hold items, such as a single menu item, before it reaches the tray's
// rebuild.
Result<std::shared_ptr<MenuNode>> tray_menu_value(const command::Call& c, const json& value) {
    auto menu = node_value(c, value, "menu");
    if (!menu) return menu;
    if (!(*menu)->holds_items()) return fail("a tray icon's menu must be a menu or a submenu");
    return menu;
}

Result<std::filesystem::path> icon_dir_value(const json& value) {
    auto path = RURURAV_TRY(text_value(value, "tempDirPath"));
    std::error_code ec;
    // The empty check must come first, as front() needs at least one character. A relative path
    // such as "icons" is refused even if it exists. The error_code overload turns a failed lookup
    // into "not a directory" instead of an exception.
    if (path.empty() || path.front() != '/' || !std::filesystem::is_directory(path, ec))
        return fail("the temporary directory must be an existing absolute directory: " + path);
    return std::filesystem::path(path);
}

// A key that is absent leaves its text as it was, while an explicit null clears it. The tooltip is
// applied before the title, so a refused title does not undo a tooltip given in the same object.
Status apply_tray_text(PageTray& tray, const json& options) {
    if (const auto it = options.find("tooltip"); it != options.end()) {
        auto text = RURURAV_TRY(it->is_null() ? Result<std::string>() : text_value(*it, "tooltip"));
        tray.tooltip = std::move(text);
        // The indicator protocol has no tooltip of its own: the item's title carries the text.
        tray.indicator().set_title(tray.tooltip);
    }
    if (const auto it = options.find("title"); it != options.end()) {
        const auto text =
            RURURAV_TRY(it->is_null() ? Result<std::string>() : text_value(*it, "title"));
        if (!tray.indicator().set_label(text))
            return fail("the tray library cannot show a title beside the icon");
    }
    return {};
}

// Arguments are checked first and the tray is registered last. A failure at any step before that
// returns early, and the half-made tray goes with its last shared pointer, so the page never gets
// a resource id for it.
Result<json> tray_new(const command::Call& c) {
    const json& options = options_of(c.args);
    auto state = RURURAV_TRY(caller_window(c));
    auto id = RURURAV_TRY(optional_text(options, "id"));
    if (id.empty()) id = new_menu_id();
    if (tray_by_id(*state, id)) return fail("a tray icon with id " + id + " already exists");

    // The application's own icon stands in when the page gives none or null.
    Image icon = page_host(c).core()->context.icon;
    if (const auto it = options.find("icon"); it != options.end() && !it->is_null()) {
        auto chosen = RURURAV_TRY(image_value(c, *it, "icon"));
        icon = std::move(chosen);
    }
    std::shared_ptr<MenuNode> menu;
    if (const auto it = options.find("menu"); it != options.end() && !it->is_null()) {
        auto chosen = RURURAV_TRY(tray_menu_value(c, *it));
        menu = std::move(chosen);
    }
    std::filesystem::path icon_parent;
    if (const auto it = options.find("tempDirPath"); it != options.end() && !it->is_null()) {
        auto dir = RURURAV_TRY(icon_dir_value(*it));
        icon_parent = std::move(dir);
    }
    // The serial is shared by all windows and never goes back, even when creation fails
    // afterwards. For package "demo" and process 4120 the first two names are "demo-4120-page-1"
    // and "demo-4120-page-2", distinct from the application's own icon, "demo-4120".
    static std::uint64_t serial = 0;
    const std::string bus_id = page_host(c).core()->context.package_name + "-" +
                               std::to_string(getpid()) + "-page-" + std::to_string(++serial);
    auto tooltip = RURURAV_TRY(optional_text(options, "tooltip"));
    auto indicator = RURURAV_TRY(Indicator::create(bus_id, icon, tooltip, icon_parent));
    auto tray = std::make_shared<PageTray>(page_host(c).core(), id, std::move(indicator));
    // The indicator already got the tooltip at creation; this call also stores it in the tray and
    // sets the title and label.
    RURURAV_TRY(apply_tray_text(*tray, options));
    if (menu) tray->set_menu(std::move(menu));
    // A value that is not a boolean is passed over and the default stays, here and for the next
    // option.
    if (const auto it = options.find("iconAsTemplate"); it != options.end() && it->is_boolean())
        tray->icon_as_template = it->get<bool>();
    if (const auto it = options.find("menuOnLeftClick"); it != options.end() && it->is_boolean())
        tray->menu_on_left_click = it->get<bool>();
    auto rid = RURURAV_TRY(add_resource(*state, tray));
    // The id goes back with the resource id because it may have been generated above.
    return json::array({rid, id});
}

// An unknown id is answered with null, not an error, unlike in tray_remove_by_id.
Result<json> tray_get_by_id(const command::Call& c) {
    auto id = RURURAV_TRY(command::arg<std::string>(c.args, "id"));
    auto state = RURURAV_TRY(caller_window(c));
    const auto rid = tray_by_id(*state, id);
    return rid ? json(*rid) : json(nullptr);
}

Result<json> tray_remove_by_id(const command::Call& c) {
    auto id = RURURAV_TRY(command::arg<std::string>(c.args, "id"));
    auto state = RURURAV_TRY(caller_window(c));
    const auto rid = tray_by_id(*state, id);
    if (!rid) return fail("no tray icon with id " + id);
    close_resource(*state, *rid);
    return json(nullptr);
}

Result<json> tray_set_icon(const command::Call& c) {
    auto tray = RURURAV_TRY(tray_arg(c));
    // Without an icon argument, or with null, the tray goes back to the application's icon.
    Image icon = page_host(c).core()->context.icon;
    if (const auto it = c.args.find("icon"); it != c.args.end() && !it->is_null()) {
        auto chosen = RURURAV_TRY(image_value(c, *it, "icon"));
        icon = std::move(chosen);
    }
    RURURAV_TRY(tray->indicator().set_icon(icon, tray->tooltip));
    return json(nullptr);
}

Result<json> tray_set_menu(const command::Call& c) {
    auto tray = RURURAV_TRY(tray_arg(c));
    std::shared_ptr<MenuNode> menu;
    if (const auto it = c.args.find("menu"); it != c.args.end() && !it->is_null()) {
        auto chosen = RURURAV_TRY(tray_menu_value(c, *it));
        menu = std::move(chosen);
    }
    tray->set_menu(std::move(menu));
    return json(nullptr);
}

Result<json> tray_set_tooltip(const command::Call& c) {
    auto tray = RURURAV_TRY(tray_arg(c));
    const auto it = c.args.find("tooltip");
    // Wrapping the argument in an object with one key lets apply_tray_text change the tooltip
    // alone. A missing argument becomes {"tooltip": null} and so clears the text, whereas in
    // tray_new a missing key changes nothing.
    RURURAV_TRY(
        apply_tray_text(*tray, json{{"tooltip", it == c.args.end() ? json(nullptr) : *it}}));
    return json(nullptr);
}

Result<json> tray_set_title(const command::Call& c) {
    auto tray = RURURAV_TRY(tray_arg(c));
    const auto it = c.args.find("title");
    // Same wrapping as for the tooltip: a missing title counts as null and clears the label.
    RURURAV_TRY(apply_tray_text(*tray, json{{"title", it == c.args.end() ? json(nullptr) : *it}}));
    return json(nullptr);
}

Result<json> tray_set_visible(const command::Call& c) {
    auto tray = RURURAV_TRY(tray_arg(c));
    auto visible = RURURAV_TRY(command::arg<bool>(c.args, "visible"));
    tray->indicator().set_visible(visible);
    return json(nullptr);
}

Result<json> tray_set_temp_dir_path(const command::Call& c) {
    auto tray = RURURAV_TRY(tray_arg(c));
    // Stays empty when the path is missing or null, the same value tray_new passes when no
    // directory was chosen.
    std::filesystem::path parent;
    if (const auto it = c.args.find("path"); it != c.args.end() && !it->is_null()) {
        auto dir = RURURAV_TRY(icon_dir_value(*it));
        parent = std::move(dir);
    }
    RURURAV_TRY(tray->indicator().set_icon_parent(parent));
    return json(nullptr);
}

// The indicator shows its menu on any click and has no monochrome-template flag; both settings
// are kept, so a page reading its own choices back is answered truthfully elsewhere.
Result<json> tray_set_icon_as_template(const command::Call& c) {
    auto tray = RURURAV_TRY(tray_arg(c));
    auto value = RURURAV_TRY(command::arg<bool>(c.args, "asTemplate"));
    tray->icon_as_template = value;
    return json(nullptr);
}

Result<json> tray_set_show_menu_on_left_click(const command::Call& c) {
    auto tray = RURURAV_TRY(tray_arg(c));
    auto value = RURURAV_TRY(command::arg<bool>(c.args, "onLeft"));
    tray->menu_on_left_click = value;
    return json(nullptr);
}

}  // namespace

// The handlers above are local to this source, so this table is the sole way to reach them: a new
// command needs an entry here as well as a function.
std::vector<command::NamedHandler> tray_command_handlers() {
    using command::answer_with;
    return {
        {"plugin:tray|new", answer_with(tray_new)},
        {"plugin:tray|get_by_id", answer_with(tray_get_by_id)},
        {"plugin:tray|remove_by_id", answer_with(tray_remove_by_id)},
        {"plugin:tray|set_icon", answer_with(tray_set_icon)},
        {"plugin:tray|set_icon_as_template", answer_with(tray_set_icon_as_template)},
        {"plugin:tray|set_menu", answer_with(tray_set_menu)},
        {"plugin:tray|set_show_menu_on_left_click", answer_with(tray_set_show_menu_on_left_click)},
        {"plugin:tray|set_temp_dir_path", answer_with(tray_set_temp_dir_path)},
        {"plugin:tray|set_title", answer_with(tray_set_title)},
        {"plugin:tray|set_tooltip", answer_with(tray_set_tooltip)},
        {"plugin:tray|set_visible", answer_with(tray_set_visible)},
    };
}

}  // namespace rururav::shell
