/*
 * Translates menu kinds and predefined items between page-side names and enums, and walks the
 * graph of shared menu nodes to vet an insertion or find an item by id. Because one submenu can
 * hang under several parents, two of the walks carry a set of visited nodes, which the public
 * functions create afresh for each call. can_insert only answers with a Status and changes
 * nothing, so the caller has to ask it before appending to children.
 */
#include "shell/menu_model.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_set>

namespace rururav::shell {

namespace {

constexpr std::pair<std::string_view, MenuKind> kKinds[] = {
    {"Menu", MenuKind::Menu},   {"Submenu", MenuKind::Submenu},
    {"MenuItem", MenuKind::Item}, {"Check", MenuKind::Check},
    {"Icon", MenuKind::Icon},   {"Predefined", MenuKind::Predefined},
};

constexpr std::pair<std::string_view, PredefinedItem> kPredefined[] = {
    {"Separator", PredefinedItem::Separator}, {"Copy", PredefinedItem::Copy},
    {"Cut", PredefinedItem::Cut},             {"Paste", PredefinedItem::Paste},
    {"SelectAll", PredefinedItem::SelectAll}, {"Undo", PredefinedItem::Undo},
    {"Redo", PredefinedItem::Redo},           {"Minimize", PredefinedItem::Minimize},
    {"Maximize", PredefinedItem::Maximize},   {"Fullscreen", PredefinedItem::Fullscreen},
    {"Hide", PredefinedItem::Hide},           {"CloseWindow", PredefinedItem::CloseWindow},
    {"About", PredefinedItem::About},
};

// Items that only other desktops have.
constexpr std::string_view kOtherPlatforms[] = {"Services", "BringAllToFront", "ShowAll",
                                                "HideOthers"};

}  // namespace

// A value outside the table falls back to "MenuItem", so the caller gets a usable name in that
// case too.
std::string_view menu_kind_name(MenuKind kind) noexcept {
    for (const auto& [name, value] : kKinds)
        if (value == kind) return name;
    return "MenuItem";
}

// The match is exact and case-sensitive: "MenuItem" gives MenuKind::Item, while "Item" gives
// nullopt.
std::optional<MenuKind> parse_menu_kind(std::string_view name) noexcept {
    for (const auto& [text, value] : kKinds)
        if (text == name) return value;
    return std::nullopt;
}

Result<PredefinedItem> parse_predefined_item(std::string_view name) {
    for (const auto& [text, value] : kPredefined)
        if (text == name) return value;
    // Known but unavailable names are told apart from misspelt ones, so the page learns which of
    // the two it sent.
    if (std::ranges::find(kOtherPlatforms, name) != std::end(kOtherPlatforms))
        return fail("the predefined item " + std::string(name) +
                    " is not supported on this platform");
    if (name == "Quit")
        return fail("a page cannot add a Quit item: the application is ended from its tray menu");
    return fail("unknown predefined item: " + std::string(name));
}

std::string predefined_text(PredefinedItem item, const std::string& product) {
    switch (item) {
        case PredefinedItem::Separator: return "";
        case PredefinedItem::Copy: return "Copy";
        case PredefinedItem::Cut: return "Cut";
        case PredefinedItem::Paste: return "Paste";
        case PredefinedItem::SelectAll: return "Select All";
        case PredefinedItem::Undo: return "Undo";
        case PredefinedItem::Redo: return "Redo";
        case PredefinedItem::Minimize: return "Minimize";
        case PredefinedItem::Maximize: return "Maximize";
        case PredefinedItem::Fullscreen: return "Toggle Full Screen";
        case PredefinedItem::Hide: return "Hide";
        case PredefinedItem::CloseWindow: return "Close Window";
        case PredefinedItem::About: return "About " + product;
    }
    return "";
}

namespace {

// The longest chain of nested submenus that starts at node (0 for an item).
std::size_t levels(const MenuNode& node, std::size_t limit) {
    if (node.kind != MenuKind::Submenu || limit == 0) return 0;
    std::size_t deepest = 0;
    for (const auto& child : node.children) deepest = std::max(deepest, levels(*child, limit - 1));
    return 1 + deepest;
}

bool reaches(const MenuNode& from, const MenuNode* target,
             std::unordered_set<const MenuNode*>& seen) {
    if (&from == target) return true;
    // A node seen before was already searched without a hit, since a hit ends the whole walk;
    // skipping it loses nothing and keeps shared submenus from being walked again.
    if (!seen.insert(&from).second) return false;
    return std::ranges::any_of(from.children,
                               [&](const auto& child) { return reaches(*child, target, seen); });
}

}  // namespace

Status can_insert(const MenuNode& parent, const MenuNode& child) {
    if (!parent.holds_items()) return fail("only a menu or a submenu holds items");
    if (child.kind == MenuKind::Menu) return fail("a menu cannot be put into another menu");
    if (parent.children.size() >= kMaxMenuChildren) return fail("the menu holds too many items");
    std::unordered_set<const MenuNode*> seen;
    // The walk starts at child itself, so putting a submenu into itself is caught too. A cycle of
    // shared_ptr children would keep its nodes alive for good.
    if (reaches(child, &parent, seen)) return fail("a submenu cannot hold itself");
    const std::size_t own = parent.kind == MenuKind::Submenu ? 1 : 0;
    // The limit is one above the maximum so that a chain that is too long still shows as too long.
    // With a maximum of 16, a submenu parent (own = 1) accepts a child chain of 15 and refuses one
    // of 16, which a top-level menu accepts.
    if (own + levels(child, kMaxMenuDepth + 1) > kMaxMenuDepth)
        return fail("submenus are nested too deeply");
    return {};
}

namespace {

std::shared_ptr<MenuNode> find_in(const MenuNode& node, std::string_view id,
                                  std::unordered_set<const MenuNode*>& seen, std::size_t depth) {
    if (depth > kMaxMenuDepth || !seen.insert(&node).second) return nullptr;
    for (const auto& child : node.children) {
        // The id is compared before descending, so a submenu wins over an item inside it with the
        // same id. The starting node's own id is not compared.
        if (child->id == id) return child;
        if (child->holds_items())
            if (auto found = find_in(*child, id, seen, depth + 1)) return found;
    }
    return nullptr;
}

}  // namespace

std::shared_ptr<MenuNode> find_menu_item(const MenuNode& node, std::string_view id) {
    std::unordered_set<const MenuNode*> seen;
    return find_in(node, id, seen, 0);
}

}  // namespace rururav::shell
