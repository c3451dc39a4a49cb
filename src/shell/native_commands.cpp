// The commands on native objects that pages create: images, menus and menu items, tray icons.
// Every object lives in the resource table of the page that made it and goes with that page.
// Main thread only.

#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "glib/object_ptr.hpp"
#include "shell/app_core.hpp"
#include "shell/image.hpp"
#include "shell/indicator.hpp"
#include "shell/menu.hpp"
#include "shell/native_commands.hpp"

namespace rururav::shell {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxText = 4096;

// The page table of the calling window.
Result<WindowState*> caller_window(const CommandCall& c) {
    WindowState* state = c.core->find_window(c.window_label);
    if (!state) return fail("window not found: " + c.window_label);
    return state;
}

template <typename T>
Result<std::shared_ptr<T>> resource_as(const CommandCall& c, std::uint32_t rid, const char* what) {
    auto state = RURURAV_TRY(caller_window(c));
    auto found = std::dynamic_pointer_cast<T>(find_resource(*state, rid));
    if (!found) return fail(std::string("no ") + what + " with id " + std::to_string(rid));
    return found;
}

Result<std::string> text_value(const json& value, const char* name) {
    if (!value.is_string())
        return fail(std::string("invalid args: `") + name + "` must be a string");
    auto text = value.get<std::string>();
    if (text.size() > kMaxText)
        return fail(std::string("invalid args: `") + name + "` is too long");
    return text;
}

// An optional text argument: absent or null gives the fallback.
Result<std::string> optional_text(const json& args, const char* name, std::string fallback = {}) {
    const auto it = args.find(name);
    if (it == args.end() || it->is_null()) return fallback;
    return text_value(*it, name);
}

const json& options_of(const json& args) {
    static const json empty = json::object();
    const auto it = args.find("options");
    return it != args.end() && it->is_object() ? *it : empty;
}

// --- image ---------------------------------------------------------------------------------

struct ImageResource : Resource {
    explicit ImageResource(Image i) : image(std::move(i)) {}
    Image image;
};

Result<std::uint32_t> dimension(const json& args, const char* name) {
    const auto it = args.find(name);
    if (it == args.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() == 0 ||
        it->get<std::uint64_t>() > 65535)
        return fail(std::string("invalid args: `") + name +
                    "` must be a whole number from 1 to 65535");
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

// Bytes as a page sends them: an array of whole numbers from 0 to 255.
Result<std::vector<std::uint8_t>> byte_array(const json& value, const char* name,
                                             std::size_t limit) {
    const auto invalid = [&] {
        return fail(std::string("invalid args: `") + name + "` must be an array of bytes");
    };
    if (!value.is_array()) return invalid();
    if (value.size() > limit) return fail(std::string("invalid args: `") + name + "` is too large");
    std::vector<std::uint8_t> out;
    out.reserve(value.size());
    for (const auto& item : value) {
        if (!item.is_number_unsigned() || item.get<std::uint64_t>() > 255) return invalid();
        out.push_back(static_cast<std::uint8_t>(item.get<std::uint64_t>()));
    }
    return out;
}

Result<Image> raw_image(const json& args) {
    auto width = RURURAV_TRY(dimension(args, "width"));
    auto height = RURURAV_TRY(dimension(args, "height"));
    const std::size_t size = std::size_t{width} * height * 4;
    if (size > kMaxImageRgbaBytes) return fail("the image is too large");
    const auto rgba = args.find("rgba");
    if (rgba == args.end()) return fail("invalid args: `rgba` must be an array of bytes");
    auto bytes = RURURAV_TRY(byte_array(*rgba, "rgba", kMaxImageRgbaBytes));
    if (bytes.size() != size)
        return fail("invalid args: `rgba` must hold width x height x 4 bytes (" +
                    std::to_string(size) + "), not " + std::to_string(bytes.size()));
    return Image{width, height, std::move(bytes)};
}

// An image given to a command: the id of an image the page holds, the path of an image file,
// the bytes of an encoded image, or {rgba, width, height}.
Result<Image> image_value(const CommandCall& c, const json& value, const char* name) {
    if (value.is_number_unsigned()) {
        auto rid = RURURAV_TRY(command::arg_value<command::ResourceId>(value, name)).value;
        auto held = RURURAV_TRY(resource_as<ImageResource>(c, rid, "image"));
        return held->image;
    }
    if (value.is_string()) return read_image_file(value.get<std::string>());
    if (value.is_array()) {
        auto bytes = RURURAV_TRY(byte_array(value, name, kMaxEncodedImageBytes));
        return decode_image(bytes);
    }
    if (value.is_object()) return raw_image(value);
    return fail(std::string("invalid args: `") + name +
                "` must be an image id, a path, image bytes or {rgba, width, height}");
}

Result<json> hold_image(const CommandCall& c, Result<Image> image) {
    if (!image) return fail(image.error());
    auto state = RURURAV_TRY(caller_window(c));
    auto rid =
        RURURAV_TRY(add_resource(*state, std::make_shared<ImageResource>(std::move(*image))));
    return json(rid);
}

Result<json> image_new(const CommandCall& c) {
    return hold_image(c, raw_image(c.args));
}

Result<json> image_from_bytes(const CommandCall& c) {
    const auto bytes = c.args.find("bytes");
    if (bytes == c.args.end()) return fail("invalid args: `bytes` must be an array of bytes");
    auto data = RURURAV_TRY(byte_array(*bytes, "bytes", kMaxEncodedImageBytes));
    return hold_image(c, decode_image(data));
}

Result<json> image_from_path(const CommandCall& c) {
    auto path = RURURAV_TRY(command::arg<std::string>(c.args, "path"));
    return hold_image(c, read_image_file(path));
}

Result<json> image_rgba(const CommandCall& c) {
    auto rid = RURURAV_TRY(command::arg<command::ResourceId>(c.args, "rid")).value;
    auto held = RURURAV_TRY(resource_as<ImageResource>(c, rid, "image"));
    return json(held->image.rgba);
}

Result<json> image_size(const CommandCall& c) {
    auto rid = RURURAV_TRY(command::arg<command::ResourceId>(c.args, "rid")).value;
    auto held = RURURAV_TRY(resource_as<ImageResource>(c, rid, "image"));
    return json{{"width", held->image.width}, {"height", held->image.height}};
}

// --- menu ----------------------------------------------------------------------------------

std::string new_menu_id() {
    static std::uint64_t next = 1;
    return "rururav-menu-" + std::to_string(next++);
}

// A menu or item given as its id, or as [id, kind].
Result<std::shared_ptr<MenuNode>> node_value(const CommandCall& c, const json& value,
                                             const char* name) {
    const json* rid_json = &value;
    std::optional<MenuKind> kind;
    if (value.is_array()) {
        if (value.size() != 2 || !value[1].is_string())
            return fail(std::string("invalid args: `") + name +
                        "` must be a menu id or [id, kind]");
        rid_json = &value[0];
        kind = parse_menu_kind(value[1].get<std::string>());
        if (!kind) return fail("unknown menu kind: " + value[1].get<std::string>());
    }
    auto rid = RURURAV_TRY(command::arg_value<command::ResourceId>(*rid_json, name)).value;
    auto node = RURURAV_TRY(resource_as<MenuNode>(c, rid, "menu or menu item"));
    if (kind && node->kind != *kind)
        return fail("the menu item with id " + std::to_string(rid) + " is a " +
                    std::string(menu_kind_name(node->kind)) + ", not a " +
                    std::string(menu_kind_name(*kind)));
    return node;
}

Result<std::shared_ptr<MenuNode>> node_arg(const CommandCall& c, const char* name = "rid") {
    const auto it = c.args.find(name);
    if (it == c.args.end())
        return fail(std::string("invalid args: `") + name + "` must be a menu id or [id, kind]");
    // A call may name the kind next to the id.
    if (const auto kind = c.args.find("kind"); it->is_number() && kind != c.args.end() &&
                                               kind->is_string() && std::string_view(name) == "rid")
        return node_value(c, json::array({*it, *kind}), name);
    return node_value(c, *it, name);
}

// The [id, kind] a page uses for node; an item it has not been given yet (from a default menu,
// or one it closed while a menu still holds it) gets an id now.
Result<json> node_ref(WindowState& state, const std::shared_ptr<MenuNode>& node) {
    if (node->rid == 0 || find_resource(state, node->rid) != node) {
        auto rid = RURURAV_TRY(add_resource(state, node));
        node->rid = rid;
    }
    return json::array({node->rid, std::string(menu_kind_name(node->kind))});
}

Result<json> node_ref(const CommandCall& c, const std::shared_ptr<MenuNode>& node) {
    auto state = RURURAV_TRY(caller_window(c));
    return node_ref(*state, node);
}

// The items of an append, prepend or insert, or of a new menu: one item, or an array of them.
Result<std::vector<std::shared_ptr<MenuNode>>> items_value(const CommandCall& c,
                                                           const json& items) {
    std::vector<std::shared_ptr<MenuNode>> out;
    const bool single = items.is_number() || (items.is_array() && items.size() == 2 &&
                                              items[0].is_number() && items[1].is_string());
    if (single) {
        auto node = RURURAV_TRY(node_value(c, items, "items"));
        out.push_back(std::move(node));
        return out;
    }
    if (!items.is_array()) return fail("invalid args: `items` must be menu items");
    if (items.size() > kMaxMenuChildren) return fail("invalid args: too many items");
    for (const auto& value : items) {
        auto node = RURURAV_TRY(node_value(c, value, "items"));
        out.push_back(std::move(node));
    }
    return out;
}

Result<std::vector<std::shared_ptr<MenuNode>>> items_arg(const CommandCall& c) {
    const auto it = c.args.find("items");
    if (it == c.args.end()) return fail("invalid args: `items` must be menu items");
    return items_value(c, *it);
}

Status insert_items(MenuNode& menu, std::vector<std::shared_ptr<MenuNode>> items,
                    std::size_t position) {
    if (position > menu.children.size()) return fail("invalid args: `position` is out of range");
    if (menu.children.size() + items.size() > kMaxMenuChildren)
        return fail("the menu holds too many items");
    for (const auto& item : items)
        if (auto ok = can_insert(menu, *item); !ok) return ok;
    menu.children.insert(menu.children.begin() + static_cast<std::ptrdiff_t>(position),
                         items.begin(), items.end());
    menu_changed();
    return {};
}

Result<PredefinedItem> predefined_of(const json& options, AboutInfo& about) {
    const auto it = options.find("item");
    if (it == options.end()) return fail("invalid args: a predefined item needs `item`");
    if (it->is_string()) return parse_predefined_item(it->get<std::string>());
    if (it->is_object() && it->size() == 1) {
        const auto& [name, value] = *it->items().begin();
        auto item = parse_predefined_item(name);
        if (!item) return item;
        if (*item == PredefinedItem::About && value.is_object()) {
            for (auto [field, target] :
                 {std::pair{"name", &about.name}, std::pair{"version", &about.version},
                  std::pair{"comments", &about.comments}, std::pair{"copyright", &about.copyright},
                  std::pair{"website", &about.website}}) {
                auto text = RURURAV_TRY(optional_text(value, field));
                *target = std::move(text);
            }
        }
        return item;
    }
    return fail("invalid args: `item` must name a predefined item");
}

Result<std::shared_ptr<MenuNode>> make_node(const CommandCall& c, MenuKind kind,
                                            const json& options) {
    auto node = std::make_shared<MenuNode>();
    node->kind = kind;
    node->window_label = c.window_label;
    auto id = RURURAV_TRY(optional_text(options, "id"));
    node->id = id.empty() ? new_menu_id() : std::move(id);
    auto text = RURURAV_TRY(optional_text(options, "text"));
    node->text = std::move(text);
    if (const auto it = options.find("enabled"); it != options.end() && !it->is_null()) {
        if (!it->is_boolean()) return fail("invalid args: `enabled` must be true or false");
        node->enabled = it->get<bool>();
    }
    if (const auto it = options.find("checked"); it != options.end() && !it->is_null()) {
        if (!it->is_boolean()) return fail("invalid args: `checked` must be true or false");
        node->checked = it->get<bool>();
    }
    if (const auto it = options.find("accelerator"); it != options.end() && !it->is_null()) {
        auto accel_text = RURURAV_TRY(text_value(*it, "accelerator"));
        auto accel = RURURAV_TRY(parse_accelerator(accel_text));
        node->accelerator = accel;
    }
    if (const auto it = options.find("icon"); it != options.end() && !it->is_null()) {
        if (kind != MenuKind::Icon) return fail("only an icon item has an icon");
        auto icon = RURURAV_TRY(image_value(c, *it, "icon"));
        node->icon = std::move(icon);
    }
    if (kind == MenuKind::Predefined) {
        auto item = RURURAV_TRY(predefined_of(options, node->about));
        node->predefined = item;
        if (node->text.empty()) node->text = predefined_text(item, c.core->context.product_name);
    }
    if (const auto it = options.find("items"); it != options.end() && !it->is_null()) {
        if (!node->holds_items()) return fail("only a menu or a submenu holds items");
        auto items = RURURAV_TRY(items_value(c, *it));
        RURURAV_TRY(insert_items(*node, std::move(items), 0));
    }
    return node;
}

Result<json> hold_node(const CommandCall& c, Result<std::shared_ptr<MenuNode>> node) {
    if (!node) return fail(node.error());
    auto ref = RURURAV_TRY(node_ref(c, *node));
    return json::array({ref[0], (*node)->id});
}

Result<json> menu_new(const CommandCall& c) {
    auto kind_name = RURURAV_TRY(command::arg<std::string>(c.args, "kind"));
    const auto kind = parse_menu_kind(kind_name);
    if (!kind) return fail("unknown menu kind: " + kind_name);
    return hold_node(c, make_node(c, *kind, options_of(c.args)));
}

// A menu bar in the usual order: File, Edit, View, Window, Help, made of predefined items.
Result<json> menu_create_default(const CommandCall& c) {
    auto predefined = [&](const char* name) {
        return make_node(c, MenuKind::Predefined, json{{"item", name}});
    };
    auto submenu =
        [&](const char* text,
            std::initializer_list<const char*> items) -> Result<std::shared_ptr<MenuNode>> {
        auto node = make_node(c, MenuKind::Submenu, json{{"text", text}});
        if (!node) return node;
        for (const char* item : items) {
            auto child = RURURAV_TRY(predefined(item));
            (*node)->children.push_back(std::move(child));
        }
        return node;
    };
    auto menu = RURURAV_TRY(make_node(c, MenuKind::Menu, json::object()));
    for (auto section :
         {submenu("File", {"CloseWindow"}),
          submenu("Edit", {"Undo", "Redo", "Separator", "Cut", "Copy", "Paste", "SelectAll"}),
          submenu("View", {"Fullscreen"}),
          submenu("Window", {"Minimize", "Maximize", "Separator", "CloseWindow"}),
          submenu("Help", {"About"})}) {
        if (!section) return fail(section.error());
        menu->children.push_back(std::move(*section));
    }
    return hold_node(c, std::move(menu));
}

Result<std::shared_ptr<MenuNode>> container_arg(const CommandCall& c) {
    auto menu = node_arg(c);
    if (!menu) return menu;
    if (!(*menu)->holds_items()) return fail("only a menu or a submenu holds items");
    return menu;
}

Result<json> menu_add(const CommandCall& c, std::optional<std::size_t> at_end_or) {
    auto menu = RURURAV_TRY(container_arg(c));
    auto items = RURURAV_TRY(items_arg(c));
    const std::size_t position = at_end_or ? *at_end_or : menu->children.size();
    RURURAV_TRY(insert_items(*menu, std::move(items), position));
    return json(nullptr);
}

Result<json> menu_append(const CommandCall& c) {
    return menu_add(c, std::nullopt);
}
Result<json> menu_prepend(const CommandCall& c) {
    return menu_add(c, 0);
}

Result<std::size_t> position_arg(const json& args) {
    const auto it = args.find("position");
    if (it == args.end() || !it->is_number_unsigned() ||
        it->get<std::uint64_t>() > kMaxMenuChildren)
        return fail("invalid args: `position` must be a whole number");
    return static_cast<std::size_t>(it->get<std::uint64_t>());
}

Result<json> menu_insert(const CommandCall& c) {
    auto position = RURURAV_TRY(position_arg(c.args));
    return menu_add(c, position);
}

Result<json> menu_remove(const CommandCall& c) {
    auto menu = RURURAV_TRY(container_arg(c));
    const auto it = c.args.find("item");
    if (it == c.args.end()) return fail("invalid args: `item` must be a menu item");
    auto item = RURURAV_TRY(node_value(c, *it, "item"));
    auto& children = menu->children;
    const auto found = std::find(children.begin(), children.end(), item);
    if (found == children.end()) return fail("the item is not in the menu");
    children.erase(found);
    menu_changed();
    return json(nullptr);
}

Result<json> menu_remove_at(const CommandCall& c) {
    auto menu = RURURAV_TRY(container_arg(c));
    auto position = RURURAV_TRY(position_arg(c.args));
    auto& children = menu->children;
    if (position >= children.size()) return json(nullptr);
    auto removed = children[position];
    children.erase(children.begin() + static_cast<std::ptrdiff_t>(position));
    menu_changed();
    return node_ref(c, removed);
}

Result<json> menu_items(const CommandCall& c) {
    auto menu = RURURAV_TRY(container_arg(c));
    json out = json::array();
    for (const auto& child : menu->children) {
        auto ref = RURURAV_TRY(node_ref(c, child));
        out.push_back(std::move(ref));
    }
    return out;
}

Result<json> menu_get(const CommandCall& c) {
    auto menu = RURURAV_TRY(container_arg(c));
    auto id = RURURAV_TRY(command::arg<std::string>(c.args, "id"));
    auto found = find_menu_item(*menu, id);
    if (!found) return json(nullptr);
    return node_ref(c, found);
}

Result<json> menu_popup(const CommandCall& c) {
    auto menu = RURURAV_TRY(container_arg(c));
    if (const auto it = c.args.find("window"); it != c.args.end() && !it->is_null()) {
        if (!it->is_string() || it->get<std::string>() != c.window_label)
            return fail("a page pops menus up over its own window only");
    }
    std::optional<std::pair<int, int>> at;
    if (const auto it = c.args.find("at"); it != c.args.end() && !it->is_null()) {
        const auto invalid = [] {
            return fail("invalid args: `at` must be {x, y} in pixels of the window");
        };
        if (!it->is_object()) return invalid();
        const auto x = it->find("x");
        const auto y = it->find("y");
        if (x == it->end() || y == it->end() || !x->is_number_integer() ||
            !y->is_number_integer() || std::abs(x->get<std::int64_t>()) > 100000 ||
            std::abs(y->get<std::int64_t>()) > 100000)
            return invalid();
        at = std::pair{static_cast<int>(x->get<std::int64_t>()),
                       static_cast<int>(y->get<std::int64_t>())};
    }
    auto state = RURURAV_TRY(caller_window(c));
    RURURAV_TRY(popup_menu(c.core, *state, *menu, at));
    return json(nullptr);
}

Result<json> menu_set_as_window_menu(const CommandCall& c) {
    auto menu = RURURAV_TRY(node_arg(c));
    if (menu->kind != MenuKind::Menu) return fail("only a menu can be a window's menu bar");
    auto state = RURURAV_TRY(caller_window(c));
    auto previous = set_window_menu(c.core, *state, menu);
    if (!previous) return json(nullptr);
    return node_ref(c, previous);
}

// The application has one window, whose page is the caller: its menu is the application's menu.
Result<json> menu_set_as_app_menu(const CommandCall& c) {
    return menu_set_as_window_menu(c);
}

Result<json> menu_not_here(const CommandCall& c) {
    return fail(c.command + " is not supported on this platform");
}

Result<std::shared_ptr<MenuNode>> item_arg(const CommandCall& c) {
    auto node = node_arg(c);
    if (!node) return node;
    if ((*node)->kind == MenuKind::Menu) return fail("a menu has no text, state or accelerator");
    return node;
}

Result<json> menu_text(const CommandCall& c) {
    auto node = RURURAV_TRY(item_arg(c));
    return json(node->text);
}

Result<json> menu_set_text(const CommandCall& c) {
    auto node = RURURAV_TRY(item_arg(c));
    const auto it = c.args.find("text");
    if (it == c.args.end()) return fail("invalid args: `text` must be a string");
    auto text = RURURAV_TRY(text_value(*it, "text"));
    node->text = std::move(text);
    menu_changed();
    return json(nullptr);
}

Result<json> menu_is_enabled(const CommandCall& c) {
    auto node = RURURAV_TRY(item_arg(c));
    return json(node->enabled);
}

Result<json> menu_set_enabled(const CommandCall& c) {
    auto node = RURURAV_TRY(item_arg(c));
    auto enabled = RURURAV_TRY(command::arg<bool>(c.args, "enabled"));
    node->enabled = enabled;
    menu_changed();
    return json(nullptr);
}

Result<std::shared_ptr<MenuNode>> check_arg(const CommandCall& c) {
    auto node = node_arg(c);
    if (!node) return node;
    if ((*node)->kind != MenuKind::Check) return fail("only a check item is checked or not");
    return node;
}

Result<json> menu_is_checked(const CommandCall& c) {
    auto node = RURURAV_TRY(check_arg(c));
    return json(node->checked);
}

Result<json> menu_set_checked(const CommandCall& c) {
    auto node = RURURAV_TRY(check_arg(c));
    auto checked = RURURAV_TRY(command::arg<bool>(c.args, "checked"));
    node->checked = checked;
    menu_changed();
    return json(nullptr);
}

Result<json> menu_set_accelerator(const CommandCall& c) {
    auto node = RURURAV_TRY(item_arg(c));
    if (node->kind == MenuKind::Submenu) return fail("a submenu has no accelerator");
    const auto it = c.args.find("accelerator");
    if (it == c.args.end() || it->is_null()) {
        node->accelerator.reset();
    } else {
        auto text = RURURAV_TRY(text_value(*it, "accelerator"));
        auto accel = RURURAV_TRY(parse_accelerator(text));
        node->accelerator = accel;
    }
    menu_changed();
    return json(nullptr);
}

Result<json> menu_set_icon(const CommandCall& c) {
    auto node = RURURAV_TRY(node_arg(c));
    if (node->kind != MenuKind::Icon) return fail("only an icon item has an icon");
    const auto it = c.args.find("icon");
    if (it == c.args.end() || it->is_null()) {
        node->icon.reset();
    } else {
        auto icon = RURURAV_TRY(image_value(c, *it, "icon"));
        node->icon = std::move(icon);
    }
    menu_changed();
    return json(nullptr);
}

// --- tray ----------------------------------------------------------------------------------

// A tray icon of the page's own, beside the application's. Its menu is kept in step with the
// menu model; its items' events go to the page like those of any other menu.
class PageTray final : public Resource, public MenuDisplay {
public:
    PageTray(std::weak_ptr<AppCore> core, std::string id, std::unique_ptr<Indicator> indicator)
        : m_core(std::move(core)), m_id(std::move(id)), m_indicator(std::move(indicator)) {
        rebuild();
    }

    void rebuild() override {
        GtkWidget* widget =
            m_menu ? build_menu_widget(*m_menu, m_core, false, nullptr) : gtk_menu_new();
        m_widget = glib::ObjectPtr<GtkWidget>::adopt_sink(widget);
        m_indicator->set_menu(GTK_MENU(widget));
    }

    [[nodiscard]] const std::string& id() const noexcept { return m_id; }
    Indicator& indicator() noexcept { return *m_indicator; }
    void set_menu(std::shared_ptr<MenuNode> menu) {
        m_menu = std::move(menu);
        rebuild();
    }
    std::string tooltip;
    bool icon_as_template = false;
    bool menu_on_left_click = true;

private:
    std::weak_ptr<AppCore> m_core;
    std::string m_id;
    std::unique_ptr<Indicator> m_indicator;
    std::shared_ptr<MenuNode> m_menu;
    glib::ObjectPtr<GtkWidget> m_widget;
};

std::optional<std::uint32_t> tray_by_id(WindowState& state, std::string_view id) {
    for (const auto& [rid, resource] : page_resources(state))
        if (auto* tray = dynamic_cast<PageTray*>(resource.get()); tray && tray->id() == id)
            return rid;
    return std::nullopt;
}

Result<std::shared_ptr<PageTray>> tray_arg(const CommandCall& c) {
    auto rid = RURURAV_TRY(command::arg<command::ResourceId>(c.args, "rid")).value;
    return resource_as<PageTray>(c, rid, "tray icon");
}

Result<std::shared_ptr<MenuNode>> tray_menu_value(const CommandCall& c, const json& value) {
    auto menu = node_value(c, value, "menu");
    if (!menu) return menu;
    if (!(*menu)->holds_items()) return fail("a tray icon's menu must be a menu or a submenu");
    return menu;
}

Result<std::filesystem::path> icon_dir_value(const json& value) {
    auto path = RURURAV_TRY(text_value(value, "tempDirPath"));
    std::error_code ec;
    if (path.empty() || path.front() != '/' || !std::filesystem::is_directory(path, ec))
        return fail("the temporary directory must be an existing absolute directory: " + path);
    return std::filesystem::path(path);
}

Status apply_tray_text(PageTray& tray, const json& options) {
    if (const auto it = options.find("tooltip"); it != options.end()) {
        auto text =
            RURURAV_TRY(it->is_null() ? Result<std::string>() : text_value(*it, "tooltip"));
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

Result<json> tray_new(const CommandCall& c) {
    const json& options = options_of(c.args);
    auto state = RURURAV_TRY(caller_window(c));
    auto id = RURURAV_TRY(optional_text(options, "id"));
    if (id.empty()) id = new_menu_id();
    if (tray_by_id(*state, id)) return fail("a tray icon with id " + id + " already exists");

    Image icon = c.core->context.icon;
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
    static std::uint64_t serial = 0;
    const std::string bus_id = c.core->context.package_name + "-" + std::to_string(getpid()) +
                               "-page-" + std::to_string(++serial);
    auto tooltip = RURURAV_TRY(optional_text(options, "tooltip"));
    auto indicator = RURURAV_TRY(Indicator::create(bus_id, icon, tooltip, icon_parent));
    auto tray = std::make_shared<PageTray>(c.core, id, std::move(indicator));
    RURURAV_TRY(apply_tray_text(*tray, options));
    if (menu) tray->set_menu(std::move(menu));
    if (const auto it = options.find("iconAsTemplate"); it != options.end() && it->is_boolean())
        tray->icon_as_template = it->get<bool>();
    if (const auto it = options.find("menuOnLeftClick"); it != options.end() && it->is_boolean())
        tray->menu_on_left_click = it->get<bool>();
    auto rid = RURURAV_TRY(add_resource(*state, tray));
    return json::array({rid, id});
}

Result<json> tray_get_by_id(const CommandCall& c) {
    auto id = RURURAV_TRY(command::arg<std::string>(c.args, "id"));
    auto state = RURURAV_TRY(caller_window(c));
    const auto rid = tray_by_id(*state, id);
    return rid ? json(*rid) : json(nullptr);
}

Result<json> tray_remove_by_id(const CommandCall& c) {
    auto id = RURURAV_TRY(command::arg<std::string>(c.args, "id"));
    auto state = RURURAV_TRY(caller_window(c));
    const auto rid = tray_by_id(*state, id);
    if (!rid) return fail("no tray icon with id " + id);
    close_resource(*state, *rid);
    return json(nullptr);
}

Result<json> tray_set_icon(const CommandCall& c) {
    auto tray = RURURAV_TRY(tray_arg(c));
    Image icon = c.core->context.icon;
    if (const auto it = c.args.find("icon"); it != c.args.end() && !it->is_null()) {
        auto chosen = RURURAV_TRY(image_value(c, *it, "icon"));
        icon = std::move(chosen);
    }
    RURURAV_TRY(tray->indicator().set_icon(icon, tray->tooltip));
    return json(nullptr);
}

Result<json> tray_set_menu(const CommandCall& c) {
    auto tray = RURURAV_TRY(tray_arg(c));
    std::shared_ptr<MenuNode> menu;
    if (const auto it = c.args.find("menu"); it != c.args.end() && !it->is_null()) {
        auto chosen = RURURAV_TRY(tray_menu_value(c, *it));
        menu = std::move(chosen);
    }
    tray->set_menu(std::move(menu));
    return json(nullptr);
}

Result<json> tray_set_tooltip(const CommandCall& c) {
    auto tray = RURURAV_TRY(tray_arg(c));
    const auto it = c.args.find("tooltip");
    RURURAV_TRY(
        apply_tray_text(*tray, json{{"tooltip", it == c.args.end() ? json(nullptr) : *it}}));
    return json(nullptr);
}

Result<json> tray_set_title(const CommandCall& c) {
    auto tray = RURURAV_TRY(tray_arg(c));
    const auto it = c.args.find("title");
    RURURAV_TRY(apply_tray_text(*tray, json{{"title", it == c.args.end() ? json(nullptr) : *it}}));
    return json(nullptr);
}

Result<json> tray_set_visible(const CommandCall& c) {
    auto tray = RURURAV_TRY(tray_arg(c));
    auto visible = RURURAV_TRY(command::arg<bool>(c.args, "visible"));
    tray->indicator().set_visible(visible);
    return json(nullptr);
}

Result<json> tray_set_temp_dir_path(const CommandCall& c) {
    auto tray = RURURAV_TRY(tray_arg(c));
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
Result<json> tray_set_icon_as_template(const CommandCall& c) {
    auto tray = RURURAV_TRY(tray_arg(c));
    auto value = RURURAV_TRY(command::arg<bool>(c.args, "asTemplate"));
    tray->icon_as_template = value;
    return json(nullptr);
}

Result<json> tray_set_show_menu_on_left_click(const CommandCall& c) {
    auto tray = RURURAV_TRY(tray_arg(c));
    auto value = RURURAV_TRY(command::arg<bool>(c.args, "onLeft"));
    tray->menu_on_left_click = value;
    return json(nullptr);
}

}  // namespace

const SyncCommandList& native_object_handlers() {
    static const SyncCommandList table = {
        {"plugin:image|new", image_new},
        {"plugin:image|from_bytes", image_from_bytes},
        {"plugin:image|from_path", image_from_path},
        {"plugin:image|rgba", image_rgba},
        {"plugin:image|size", image_size},
        {"plugin:menu|new", menu_new},
        {"plugin:menu|create_default", menu_create_default},
        {"plugin:menu|append", menu_append},
        {"plugin:menu|prepend", menu_prepend},
        {"plugin:menu|insert", menu_insert},
        {"plugin:menu|remove", menu_remove},
        {"plugin:menu|remove_at", menu_remove_at},
        {"plugin:menu|items", menu_items},
        {"plugin:menu|get", menu_get},
        {"plugin:menu|popup", menu_popup},
        {"plugin:menu|set_as_app_menu", menu_set_as_app_menu},
        {"plugin:menu|set_as_window_menu", menu_set_as_window_menu},
        {"plugin:menu|set_as_help_menu_for_nsapp", menu_not_here},
        {"plugin:menu|set_as_windows_menu_for_nsapp", menu_not_here},
        {"plugin:menu|text", menu_text},
        {"plugin:menu|set_text", menu_set_text},
        {"plugin:menu|is_enabled", menu_is_enabled},
        {"plugin:menu|set_enabled", menu_set_enabled},
        {"plugin:menu|is_checked", menu_is_checked},
        {"plugin:menu|set_checked", menu_set_checked},
        {"plugin:menu|set_accelerator", menu_set_accelerator},
        {"plugin:menu|set_icon", menu_set_icon},
        {"plugin:tray|new", tray_new},
        {"plugin:tray|get_by_id", tray_get_by_id},
        {"plugin:tray|remove_by_id", tray_remove_by_id},
        {"plugin:tray|set_icon", tray_set_icon},
        {"plugin:tray|set_icon_as_template", tray_set_icon_as_template},
        {"plugin:tray|set_menu", tray_set_menu},
        {"plugin:tray|set_show_menu_on_left_click", tray_set_show_menu_on_left_click},
        {"plugin:tray|set_temp_dir_path", tray_set_temp_dir_path},
        {"plugin:tray|set_title", tray_set_title},
        {"plugin:tray|set_tooltip", tray_set_tooltip},
        {"plugin:tray|set_visible", tray_set_visible},
    };
    return table;
}

}  // namespace rururav::shell
