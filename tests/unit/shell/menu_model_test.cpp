#include "shell/menu_model.hpp"

#include <gtest/gtest.h>

// The menu model is built here from its own sources with the base library only: it must not need
// the toolkit.

namespace rururav::shell {
namespace {

TEST(PredefinedItemTest, OtherDesktopsItemsAndQuitAreRefusedClearly) {
    EXPECT_EQ(parse_predefined_item("SelectAll"), PredefinedItem::SelectAll);
    EXPECT_EQ(parse_predefined_item("Services").error().message,
              "the predefined item Services is not supported on this platform");
    EXPECT_EQ(parse_predefined_item("Quit").error().message,
              "a page cannot add a Quit item: the application is ended from its tray menu");
    EXPECT_EQ(parse_predefined_item("Explode").error().message, "unknown predefined item: Explode");
}

std::shared_ptr<MenuNode> node(MenuKind kind, std::string id = {}) {
    auto made = std::make_shared<MenuNode>();
    made->kind = kind;
    made->id = std::move(id);
    return made;
}

TEST(MenuModelTest, InsertionKeepsTheModelATreeOfBoundedDepth) {
    auto menu = node(MenuKind::Menu);
    auto outer = node(MenuKind::Submenu);
    auto inner = node(MenuKind::Submenu);
    auto item = node(MenuKind::Item);
    outer->children.push_back(inner);

    EXPECT_TRUE(can_insert(*menu, *outer).has_value());
    EXPECT_TRUE(can_insert(*inner, *item).has_value());
    struct Case {
        const char* name;
        const MenuNode& parent;
        const MenuNode& child;
        const char* error;
    };
    const Case refused[] = {
        {"into an item", *item, *outer, "only a menu or a submenu holds items"},
        {"a menu into a submenu", *outer, *menu, "a menu cannot be put into another menu"},
        {"a submenu into itself", *outer, *outer, "a submenu cannot hold itself"},
        {"a submenu into its own child", *inner, *outer, "a submenu cannot hold itself"},
    };
    for (const auto& c : refused) {
        auto ok = can_insert(c.parent, c.child);
        ASSERT_FALSE(ok.has_value()) << c.name;
        EXPECT_EQ(ok.error().message, c.error) << c.name;
    }

    // A chain of kMaxMenuDepth submenus fits; one more level does not.
    auto top = node(MenuKind::Submenu);
    auto bottom = top;
    for (std::size_t i = 1; i < kMaxMenuDepth; ++i) {
        auto next = node(MenuKind::Submenu);
        bottom->children.push_back(next);
        bottom = next;
    }
    EXPECT_TRUE(can_insert(*menu, *top).has_value());
    auto above = node(MenuKind::Submenu);
    EXPECT_EQ(can_insert(*above, *top).error().message, "submenus are nested too deeply");
}

TEST(MenuModelTest, FindsTheFirstItemWithAnIdDepthFirst) {
    auto menu = node(MenuKind::Menu);
    auto sub = node(MenuKind::Submenu, "sub");
    auto deep = node(MenuKind::Item, "twin");
    auto later = node(MenuKind::Item, "twin");
    sub->children.push_back(deep);
    menu->children = {sub, later};
    // A submenu shared twice is searched once.
    menu->children.push_back(sub);
    EXPECT_EQ(find_menu_item(*menu, "twin"), deep);
    EXPECT_EQ(find_menu_item(*menu, "sub"), sub);
    EXPECT_EQ(find_menu_item(*menu, "none"), nullptr);
}

}  // namespace
}  // namespace rururav::shell
