// The menu commands: menus, submenus and items a page builds, their text, state, accelerator and
// icon, popped up over the window or shown as its menu bar. Main thread only.

#include <algorithm>

#include "shell/app_core.hpp"
#include "shell/menu.hpp"
#include "shell/native_commands.hpp"
#include "shell/page_host.hpp"

namespace rururav::shell {

using nlohmann::json;

// Turns a page's reference to a node into the shared node itself. `value` is either a bare id such
// as 7 or a pair [7, kind]. The id alone selects the node and the kind is only a cross-check, so a
// wrong kind makes the call fail and never picks another node. `name` is used only in error
// messages. Unlike the helpers below, this has external linkage.
Result<std::shared_ptr<MenuNode>> node_value(const command::Call& c, const json& value,
                                             const char* name) {
    const json* rid_json = &value;
    std::optional<MenuKind> kind;
    if (value.is_array()) {
        // The size is tested before value[1] is read, because indexing a const json array past its
        // end is undefined.
        if (value.size() != 2 || !value[1].is_string())
            return fail(std::string("invalid args: `") + name +
                        "` must be a menu id or [id, kind]");
        rid_json = &value[0];
        kind = parse_menu_kind(value[1].get<std::string>());
        // An unknown kind name gets its own error, separate from the mismatch below, where the
        // name is known but belongs to another kind of node.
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

namespace {

// Reads the node a command acts on, by default from `rid`. A missing argument is reported here,
// and everything else about its form is left to node_value.
Result<std::shared_ptr<MenuNode>> node_arg(const command::Call& c, const char* name = "rid") {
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
    // A rid of 0 means the node was never registered. The second test catches a rid that no longer
    // leads to this very node, as after the page closed it; handing that number out again would
    // give the page a reference that fails or names something else.
    if (node->rid == 0 || find_resource(state, node->rid) != node) {
        auto rid = RURURAV_TRY(add_resource(state, node));
        // Remembering the new id on the node lets the next call find it registered and return the
        // same id instead of adding a second resource.
        node->rid = rid;
    }
    return json::array({node->rid, std::string(menu_kind_name(node->kind))});
}

// Registers with the caller's own window, so the id returned can be used in that page's later
// calls.
Result<json> node_ref(const command::Call& c, const std::shared_ptr<MenuNode>& node) {
    auto state = RURURAV_TRY(caller_window(c));
    return node_ref(*state, node);
}

// The items of an append, prepend or insert, or of a new menu: one item, or an array of them.
Result<std::vector<std::shared_ptr<MenuNode>>> items_value(const command::Call& c,
                                                           const json& items) {
    std::vector<std::shared_ptr<MenuNode>> out;
    // A pair needs telling apart from a list: [7, kind] is one item because a number is followed
    // by a string, while [7, 8] is two items and [[7, kind], [8, kind]] is also two. Without this
    // test the kind string would be read as an item of its own.
    const bool single = items.is_number() || (items.is_array() && items.size() == 2 &&
                                              items[0].is_number() && items[1].is_string());
    if (single) {
        auto node = RURURAV_TRY(node_value(c, items, "items"));
        out.push_back(std::move(node));
        return out;
    }
    if (!items.is_array()) return fail("invalid args: `items` must be menu items");
    // Bounds the work before any lookup. insert_items checks the limit again, counting the
    // children already in the menu.
    if (items.size() > kMaxMenuChildren) return fail("invalid args: too many items");
    for (const auto& value : items) {
        auto node = RURURAV_TRY(node_value(c, value, "items"));
        // One bad entry fails the whole call, and the entries resolved so far are dropped with
        // `out` before any menu is touched.
        out.push_back(std::move(node));
    }
    return out;
}

Result<std::vector<std::shared_ptr<MenuNode>>> items_arg(const command::Call& c) {
    const auto it = c.args.find("items");
    if (it == c.args.end()) return fail("invalid args: `items` must be menu items");
    return items_value(c, *it);
}

// Adds items as one block at position, keeping their order: inserting [a, b] at 0 into [c] gives
// [a, b, c]. All checks come before the insertion, so a refused call leaves the menu as it was.
Status insert_items(MenuNode& menu, std::vector<std::shared_ptr<MenuNode>> items,
                    std::size_t position) {
    // A position equal to the size is valid and means the end: a menu with 3 children takes 0 to
    // 3.
    if (position > menu.children.size()) return fail("invalid args: `position` is out of range");
    if (menu.children.size() + items.size() > kMaxMenuChildren)
        return fail("the menu holds too many items");
    // Every item has to pass can_insert before the first one goes in, otherwise a refusal halfway
    // would leave part of the block in the menu.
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
    // A plain name such as "Undo" needs nothing more, and an unknown name comes back as the
    // parser's own failure. The about details stay untouched in this form.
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

// Builds a node from the page's options without registering it; hold_node or node_ref gives it an
// id later. An early return on a bad option therefore just discards the node, and the page never
// sees a half-built one.
Result<std::shared_ptr<MenuNode>> make_node(const command::Call& c, MenuKind kind,
                                            const json& options) {
    auto node = std::make_shared<MenuNode>();
    node->kind = kind;
    node->window_label = c.host->window_label();
    auto id = RURURAV_TRY(optional_text(options, "id"));
    // This is the textual id that menu_get searches by, not the numeric resource id in rid. An
    // empty one is replaced with a generated id.
    node->id = id.empty() ? new_menu_id() : std::move(id);
    auto text = RURURAV_TRY(optional_text(options, "text"));
    node->text = std::move(text);
    // Here and in the options below, null counts as absent and leaves the node's default, while a
    // value of the wrong type is an error and is not converted.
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
        // The kind is tested before the image is read, so no image is loaded for an item that
        // cannot show it.
        if (kind != MenuKind::Icon) return fail("only an icon item has an icon");
        auto icon = RURURAV_TRY(image_value(c, *it, "icon"));
        node->icon = std::move(icon);
    }
    if (kind == MenuKind::Predefined) {
        // Has to come before the text fallback, which depends on which item was named.
        auto item = RURURAV_TRY(predefined_of(options, node->about));
        node->predefined = item;
        // Text given by the page wins. Only an empty text is replaced with the standard label,
        // which may need the product name.
        if (node->text.empty())
            node->text = predefined_text(item, page_host(c).core()->context.product_name);
    }
    if (const auto it = options.find("items"); it != options.end() && !it->is_null()) {
        if (!node->holds_items()) return fail("only a menu or a submenu holds items");
        auto items = RURURAV_TRY(items_value(c, *it));
        // The new node has no children yet, so position 0 keeps the given order, and the checks of
        // a later append apply here too.
        RURURAV_TRY(insert_items(*node, std::move(items), 0));
    }
    return node;
}

// Registers a freshly built node and answers the page with [rid, id], for example [12, "save"].
// This differs from node_ref's [rid, kind]: the page already knows the kind it asked for, but not
// an id that was generated. It takes a Result so that make_node's failure passes straight through.
Result<json> hold_node(const command::Call& c, Result<std::shared_ptr<MenuNode>> node) {
    if (!node) return fail(node.error());
    auto ref = RURURAV_TRY(node_ref(c, *node));
    return json::array({ref[0], (*node)->id});
}

Result<json> menu_new(const command::Call& c) {
    auto kind_name = RURURAV_TRY(command::arg<std::string>(c.args, "kind"));
    const auto kind = parse_menu_kind(kind_name);
    if (!kind) return fail("unknown menu kind: " + kind_name);
    return hold_node(c, make_node(c, *kind, options_of(c.args)));
}

// A menu bar in the usual order: File, Edit, View, Window, Help, made of predefined items.
Result<json> menu_create_default(const command::Call& c) {
    // Each call makes a separate node, so the CloseWindow under File and the one under Window can
    // be changed independently.
    auto predefined = [&](const char* name) {
        return make_node(c, MenuKind::Predefined, json{{"item", name}});
    };
    // The return type is spelled out because the lambda returns both nodes and failures, and the
    // early return inside RURURAV_TRY leaves only the lambda, not the command.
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
    // All five submenus are built before the loop body first runs, so a failure in any of them
    // shows up only when its turn comes. `section` is a copy because elements of an initializer
    // list are const and cannot be moved from.
    for (auto section :
         {submenu("File", {"CloseWindow"}),
          submenu("Edit", {"Undo", "Redo", "Separator", "Cut", "Copy", "Paste", "SelectAll"}),
          submenu("View", {"Fullscreen"}),
          submenu("Window", {"Minimize", "Maximize", "Separator", "CloseWindow"}),
          submenu("Help", {"About"})}) {
        if (!section) return fail(section.error());
        menu->children.push_back(std::move(*section));
    }
    // Only the top menu is registered here. The submenus and items get their resource ids when
    // menu_items, menu_get or menu_remove_at first returns them.
    return hold_node(c, std::move(menu));
}

// Reads `rid` as something that can have children, so callers may use node->children without
// testing the kind again.
Result<std::shared_ptr<MenuNode>> container_arg(const command::Call& c) {
    auto menu = node_arg(c);
    if (!menu) return menu;
    if (!(*menu)->holds_items()) return fail("only a menu or a submenu holds items");
    return menu;
}

// Shared body of append, prepend and insert. An empty at_end_or means the end of the menu, and a
// value is the exact position.
Result<json> menu_add(const command::Call& c, std::optional<std::size_t> at_end_or) {
    auto menu = RURURAV_TRY(container_arg(c));
    auto items = RURURAV_TRY(items_arg(c));
    // Tests whether a position is present, not whether it is nonzero, so the 0 from menu_prepend
    // means the front and not the end.
    const std::size_t position = at_end_or ? *at_end_or : menu->children.size();
    RURURAV_TRY(insert_items(*menu, std::move(items), position));
    return json(nullptr);
}

Result<json> menu_append(const command::Call& c) {
    return menu_add(c, std::nullopt);
}
Result<json> menu_prepend(const command::Call& c) {
    return menu_add(c, 0);
}

Result<std::size_t> position_arg(const json& args) {
    const auto it = args.find("position");
    // Only non-negative whole numbers pass: -1 and 2.0 are refused. The limit itself is allowed,
    // and the comparison is made on 64 bits before the value is narrowed. Whether the position
    // fits the particular menu is left to the caller.
    if (it == args.end() || !it->is_number_unsigned() ||
        it->get<std::uint64_t>() > kMaxMenuChildren)
        return fail("invalid args: `position` must be a whole number");
    return static_cast<std::size_t>(it->get<std::uint64_t>());
}

Result<json> menu_insert(const command::Call& c) {
    auto position = RURURAV_TRY(position_arg(c.args));
    return menu_add(c, position);
}

Result<json> menu_remove(const command::Call& c) {
    auto menu = RURURAV_TRY(container_arg(c));
    const auto it = c.args.find("item");
    if (it == c.args.end()) return fail("invalid args: `item` must be a menu item");
    auto item = RURURAV_TRY(node_value(c, *it, "item"));
    auto& children = menu->children;
    // Compares shared pointers, so it looks for this very node and not for one with an equal id or
    // text. Only direct children are searched; an item inside a submenu has to be removed through
    // that submenu.
    const auto found = std::find(children.begin(), children.end(), item);
    if (found == children.end()) return fail("the item is not in the menu");
    children.erase(found);
    menu_changed();
    return json(nullptr);
}

Result<json> menu_remove_at(const command::Call& c) {
    auto menu = RURURAV_TRY(container_arg(c));
    auto position = RURURAV_TRY(position_arg(c.args));
    auto& children = menu->children;
    // A position past the last child answers null and is not an error, unlike in menu_insert. With
    // 3 children, 3 is already past the end here, since it names an existing item and not a gap.
    if (position >= children.size()) return json(nullptr);
    // The copy keeps the node alive after erase, which may drop the menu's reference while the
    // answer still needs it.
    auto removed = children[position];
    children.erase(children.begin() + static_cast<std::ptrdiff_t>(position));
    menu_changed();
    return node_ref(c, removed);
}

// Although it only reads the menu, this can register resources: a child without a valid id
// receives one on the way out, so every reference returned can be used by the page.
Result<json> menu_items(const command::Call& c) {
    auto menu = RURURAV_TRY(container_arg(c));
    json out = json::array();
    for (const auto& child : menu->children) {
        auto ref = RURURAV_TRY(node_ref(c, child));
        out.push_back(std::move(ref));
    }
    return out;
}

Result<json> menu_get(const command::Call& c) {
    auto menu = RURURAV_TRY(container_arg(c));
    auto id = RURURAV_TRY(command::arg<std::string>(c.args, "id"));
    auto found = find_menu_item(*menu, id);
    // Finding nothing is a normal answer, null, so a page can probe for an id without handling an
    // error.
    if (!found) return json(nullptr);
    return node_ref(c, found);
}

Result<json> menu_popup(const command::Call& c) {
    auto menu = RURURAV_TRY(container_arg(c));
    // The window may be left out or null. If it is named, it has to be the caller's own label.
    if (const auto it = c.args.find("window"); it != c.args.end() && !it->is_null()) {
        if (!it->is_string() || it->get<std::string>() != c.host->window_label())
            return fail("a page pops menus up over its own window only");
    }
    // Left empty, this makes popup_menu use the pointer's position.
    std::optional<std::pair<int, int>> at;
    if (const auto it = c.args.find("at"); it != c.args.end() && !it->is_null()) {
        const auto invalid = [] {
            return fail("invalid args: `at` must be {x, y} in pixels of the window");
        };
        if (!it->is_object()) return invalid();
        const auto x = it->find("x");
        const auto y = it->find("y");
        // Both coordinates must be present before they are dereferenced, and both must be whole
        // numbers: {x: 10.5, y: 3} is refused. Negative values are accepted.
        if (x == it->end() || y == it->end() || !x->is_number_integer() ||
            !y->is_number_integer() || std::abs(x->get<std::int64_t>()) > 100000 ||
            std::abs(y->get<std::int64_t>()) > 100000)
            return invalid();
        at = std::pair{static_cast<int>(x->get<std::int64_t>()),
                       static_cast<int>(y->get<std::int64_t>())};
    }
    auto state = RURURAV_TRY(caller_window(c));
    RURURAV_TRY(popup_menu(page_host(c).core(), *state, *menu, at));
    return json(nullptr);
}

// Accepts only MenuKind::Menu, so it uses node_arg and its own test; container_arg would let a
// submenu through. The answer is the menu shown before, or null if there was none.
Result<json> menu_set_as_window_menu(const command::Call& c) {
    auto menu = RURURAV_TRY(node_arg(c));
    if (menu->kind != MenuKind::Menu) return fail("only a menu can be a window's menu bar");
    auto state = RURURAV_TRY(caller_window(c));
    auto previous = set_window_menu(page_host(c).core(), *state, menu);
    if (!previous) return json(nullptr);
    // The page may have closed its id for the previous menu while the bar still held the node, in
    // which case node_ref registers it again.
    return node_ref(c, previous);
}

// The application has one window, whose page is the caller: its menu is the application's menu.
Result<json> menu_set_as_app_menu(const command::Call& c) {
    return menu_set_as_window_menu(c);
}

// A command of another platform's menus, answered as such.
command::Handler menu_not_here(std::string command) {
    return command::answer_with(
        [command = std::move(command)](const command::Call&) -> Result<json> {
            return fail(command + " is not supported on this platform");
        });
}

// Refuses only MenuKind::Menu. Submenus pass, since they have text and an enabled state, so a
// command that does not suit them has to refuse them itself.
Result<std::shared_ptr<MenuNode>> item_arg(const command::Call& c) {
    auto node = node_arg(c);
    if (!node) return node;
    if ((*node)->kind == MenuKind::Menu) return fail("a menu has no text, state or accelerator");
    return node;
}

Result<json> menu_text(const command::Call& c) {
    auto node = RURURAV_TRY(item_arg(c));
    return json(node->text);
}

Result<json> menu_set_text(const command::Call& c) {
    auto node = RURURAV_TRY(item_arg(c));
    const auto it = c.args.find("text");
    if (it == c.args.end()) return fail("invalid args: `text` must be a string");
    auto text = RURURAV_TRY(text_value(*it, "text"));
    node->text = std::move(text);
    // Widgets on display are separate from the model and show the new text only after a rebuild.
    // The other setters end the same way, and a new one that skipped this call would leave a shown
    // menu bar or tray menu out of date.
    menu_changed();
    return json(nullptr);
}

Result<json> menu_is_enabled(const command::Call& c) {
    auto node = RURURAV_TRY(item_arg(c));
    return json(node->enabled);
}

Result<json> menu_set_enabled(const command::Call& c) {
    auto node = RURURAV_TRY(item_arg(c));
    auto enabled = RURURAV_TRY(command::arg<bool>(c.args, "enabled"));
    node->enabled = enabled;
    menu_changed();
    return json(nullptr);
}

Result<std::shared_ptr<MenuNode>> check_arg(const command::Call& c) {
    auto node = node_arg(c);
    if (!node) return node;
    if ((*node)->kind != MenuKind::Check) return fail("only a check item is checked or not");
    return node;
}

Result<json> menu_is_checked(const command::Call& c) {
    auto node = RURURAV_TRY(check_arg(c));
    // Answers from the model, without consulting any widget.
    return json(node->checked);
}

Result<json> menu_set_checked(const command::Call& c) {
    auto node = RURURAV_TRY(check_arg(c));
    auto checked = RURURAV_TRY(command::arg<bool>(c.args, "checked"));
    node->checked = checked;
    menu_changed();
    return json(nullptr);
}

Result<json> menu_set_accelerator(const command::Call& c) {
    auto node = RURURAV_TRY(item_arg(c));
    if (node->kind == MenuKind::Submenu) return fail("a submenu has no accelerator");
    const auto it = c.args.find("accelerator");
    if (it == c.args.end() || it->is_null()) {
        node->accelerator.reset();
    } else {
        auto text = RURURAV_TRY(text_value(*it, "accelerator"));
        // The text is parsed in full before the node changes, so an invalid accelerator leaves the
        // old one in place. Only a missing or null argument clears it.
        auto accel = RURURAV_TRY(parse_accelerator(text));
        node->accelerator = accel;
    }
    menu_changed();
    return json(nullptr);
}

Result<json> menu_set_icon(const command::Call& c) {
    auto node = RURURAV_TRY(node_arg(c));
    // The same rule as in make_node. This test already excludes menus, so item_arg is not needed.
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

}  // namespace

std::vector<command::NamedHandler> menu_command_handlers() {
    using command::answer_with;
    // The functions above are local to this file, so a new command becomes reachable only through
    // an entry here. The two nsapp commands are listed so that a page calling them gets a clear
    // refusal.
    return {
        {"plugin:menu|new", answer_with(menu_new)},
        {"plugin:menu|create_default", answer_with(menu_create_default)},
        {"plugin:menu|append", answer_with(menu_append)},
        {"plugin:menu|prepend", answer_with(menu_prepend)},
        {"plugin:menu|insert", answer_with(menu_insert)},
        {"plugin:menu|remove", answer_with(menu_remove)},
        {"plugin:menu|remove_at", answer_with(menu_remove_at)},
        {"plugin:menu|items", answer_with(menu_items)},
        {"plugin:menu|get", answer_with(menu_get)},
        {"plugin:menu|popup", answer_with(menu_popup)},
        {"plugin:menu|set_as_app_menu", answer_with(menu_set_as_app_menu)},
        {"plugin:menu|set_as_window_menu", answer_with(menu_set_as_window_menu)},
        {"plugin:menu|set_as_help_menu_for_nsapp",
         menu_not_here("plugin:menu|set_as_help_menu_for_nsapp")},
        {"plugin:menu|set_as_windows_menu_for_nsapp",
         menu_not_here("plugin:menu|set_as_windows_menu_for_nsapp")},
        {"plugin:menu|text", answer_with(menu_text)},
        {"plugin:menu|set_text", answer_with(menu_set_text)},
        {"plugin:menu|is_enabled", answer_with(menu_is_enabled)},
        {"plugin:menu|set_enabled", answer_with(menu_set_enabled)},
        {"plugin:menu|is_checked", answer_with(menu_is_checked)},
        {"plugin:menu|set_checked", answer_with(menu_set_checked)},
        {"plugin:menu|set_accelerator", answer_with(menu_set_accelerator)},
        {"plugin:menu|set_icon", answer_with(menu_set_icon)},
    };
}

}  // namespace rururav::shell
