/*
 * Turns trees of menu nodes into GTK menus and routes a click back to the node behind the clicked
 * item. Bars, popups and the application's own menus share one recursive builder, which attaches
 * an Activation to the clickable items; on_activate then calls the application's handler, runs a
 * built-in action on a window, or sends the page a "menu:activated" event. Widgets are not patched
 * when a node changes: menu_changed queues one idle pass that rebuilds the registered displays,
 * such as a window's menu bar. The display list and the pending flag are process-wide and have no
 * lock, so this code belongs on the main thread.
 */
#include "shell/menu.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "glib/object_ptr.hpp"
#include "shell/app_core.hpp"
#include "shell/window_commands.hpp"

namespace rururav::shell {

// Splits the text at '+' and takes the last part as the key and those before it as modifiers,
// ignoring case. "Ctrl+Shift+F5" gives the control and shift masks with GDK_KEY_F5. A lone "+" is
// refused, because it splits into two empty parts and an empty modifier is unknown.
Result<Accelerator> parse_accelerator(std::string_view text) {
    const auto invalid = [&] { return fail("invalid accelerator: " + std::string(text)); };
    if (text.empty() || text.size() > 64) return invalid();
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The test includes start == size so that a trailing '+' leaves an empty last part: "Ctrl+"
    // becomes "Ctrl" and "", and the empty key is refused at the end.
    while (start <= text.size()) {
        auto plus = text.find('+', start);
        if (plus == std::string_view::npos) plus = text.size();
        // "Ctrl++": the last '+' is the key itself.
        if (plus == start && plus + 1 == text.size() && !parts.empty()) {
            parts.emplace_back("+");
            break;
        }
        parts.emplace_back(text.substr(start, plus - start));
        start = plus + 1;
    }
    Accelerator accel;
    // Stops before the last part, which is the key. The sum i + 1 avoids subtracting from an
    // unsigned size. Repeated modifiers are harmless, since each one only sets its bit again.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string mod = ascii_lower(parts[i]);
        if (mod == "cmdorctrl" || mod == "commandorcontrol" || mod == "cmd" || mod == "command" ||
            mod == "ctrl" || mod == "control")
            accel.modifiers |= GDK_CONTROL_MASK;
        else if (mod == "shift")
            accel.modifiers |= GDK_SHIFT_MASK;
        else if (mod == "alt" || mod == "option")
            accel.modifiers |= GDK_MOD1_MASK;
        else if (mod == "super" || mod == "meta")
            accel.modifiers |= GDK_SUPER_MASK;
        else
            return invalid();
    }
    const std::string& key_text = parts.back();
    const std::string key = ascii_lower(key_text);
    static const std::pair<std::string_view, unsigned> kNamed[] = {
        {"enter", GDK_KEY_Return},       {"return", GDK_KEY_Return},
        {"escape", GDK_KEY_Escape},      {"esc", GDK_KEY_Escape},
        {"space", GDK_KEY_space},        {"tab", GDK_KEY_Tab},
        {"backspace", GDK_KEY_BackSpace}, {"delete", GDK_KEY_Delete},
        {"del", GDK_KEY_Delete},         {"insert", GDK_KEY_Insert},
        {"home", GDK_KEY_Home},          {"end", GDK_KEY_End},
        {"pageup", GDK_KEY_Page_Up},     {"pagedown", GDK_KEY_Page_Down},
        {"up", GDK_KEY_Up},              {"down", GDK_KEY_Down},
        {"left", GDK_KEY_Left},          {"right", GDK_KEY_Right},
        {"arrowup", GDK_KEY_Up},         {"arrowdown", GDK_KEY_Down},
        {"arrowleft", GDK_KEY_Left},     {"arrowright", GDK_KEY_Right},
        {"plus", GDK_KEY_plus},          {"minus", GDK_KEY_minus},
    };
    for (const auto& [name, value] : kNamed) {
        if (key == name) {
            accel.key = value;
            return accel;
        }
    }
    // Two or three characters only, so a plain "f" falls through to the single-character case and
    // std::stoi never sees more than two digits. "f12" gives n = 12 and GDK_KEY_F1 + 11; "f0" and
    // "f25" are refused.
    if (key.size() >= 2 && key.size() <= 3 && key[0] == 'f' &&
        std::all_of(key.begin() + 1, key.end(), [](unsigned char c) { return std::isdigit(c); })) {
        const int n = std::stoi(key.substr(1));
        if (n < 1 || n > 24) return invalid();
        accel.key = GDK_KEY_F1 + static_cast<unsigned>(n - 1);
        return accel;
    }
    // The key is already in lower case, so "Ctrl+A" and "Ctrl+a" mean the same and Shift has to be
    // named. A space does not pass isgraph and must be written "space"; a character of several
    // bytes fails the size test.
    if (key.size() == 1 && std::isgraph(static_cast<unsigned char>(key[0]))) {
        accel.key = gdk_unicode_to_keyval(static_cast<guint32>(key[0]));
        return accel;
    }
    return invalid();
}

// --- displays ------------------------------------------------------------------------------

namespace {

// The live displays, as plain pointers that own nothing: the MenuDisplay constructor and
// destructor keep the set exact. Being a local static, it exists before the first display
// registers, whatever the order of static initialisation.
std::set<MenuDisplay*>& displays() {
    static std::set<MenuDisplay*> all;
    return all;
}

// Whether a rebuild is queued on the main loop.
bool& rebuild_pending() {
    static bool pending = false;
    return pending;
}

void rebuild_displays() noexcept {
    // Cleared before the work, so that a change made during a rebuild queues another pass instead
    // of being lost.
    rebuild_pending() = false;
    // A copy, because a rebuild may create or destroy displays and so change the set while it is
    // walked. The check in the loop then skips a display that an earlier rebuild ended.
    const std::vector<MenuDisplay*> now(displays().begin(), displays().end());
    for (MenuDisplay* display : now) {
        if (!displays().contains(display)) continue;  // gone meanwhile
        try {
            display->rebuild();
        } catch (...) {
        }
    }
}

}  // namespace

MenuDisplay::MenuDisplay() { displays().insert(this); }
MenuDisplay::~MenuDisplay() { displays().erase(this); }

// Any number of changes before the main loop is idle lead to one rebuild. The delay also matters
// to on_activate, which calls this from inside a widget's own signal: rebuilding at once would
// destroy that widget while its handler still runs.
void menu_changed() {
    if (rebuild_pending()) return;
    rebuild_pending() = true;
    glib::post(rebuild_displays, G_PRIORITY_DEFAULT_IDLE);
}

// --- widgets -------------------------------------------------------------------------------

namespace {

// What one item's signal handler needs. The references to node and core are weak, so a widget
// still on screen keeps neither alive; on_activate must lock them and cope with either being gone.
struct Activation {
    std::weak_ptr<MenuNode> node;
    std::weak_ptr<AppCore> core;
    std::shared_ptr<const MenuItemHandler> on_item;  // set for the application's own menus
};

// Asks GDK for the real state rather than keeping a flag, so a change made through the window
// manager is seen too. A window not yet realized has no GdkWindow and takes the fullscreen branch.
void toggle_fullscreen(WindowState& state) {
    GdkWindow* gdk = gtk_widget_get_window(state.window);
    if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0)
        gtk_window_unfullscreen(GTK_WINDOW(state.window));
    else
        gtk_window_fullscreen(GTK_WINDOW(state.window));
}

bool web_address(const std::string& url) {
    return url.starts_with("https://") || url.starts_with("http://");
}

// Empty name and version fall back to the application's own; the other empty fields are left out.
// The dialog is modal but does not block: this returns at once, and the "response" signal destroys
// the dialog later.
void show_about(const AppCore& core, WindowState& state, const AboutInfo& about) {
    GtkWidget* dialog = gtk_about_dialog_new();
    GtkAboutDialog* d = GTK_ABOUT_DIALOG(dialog);
    gtk_about_dialog_set_program_name(
        d, (about.name.empty() ? core.context.product_name : about.name).c_str());
    gtk_about_dialog_set_version(
        d, (about.version.empty() ? core.context.version : about.version).c_str());
    if (!about.comments.empty()) gtk_about_dialog_set_comments(d, about.comments.c_str());
    if (!about.copyright.empty()) gtk_about_dialog_set_copyright(d, about.copyright.c_str());
    if (web_address(about.website)) gtk_about_dialog_set_website(d, about.website.c_str());
    gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(state.window));
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
}

// Acts on the window that on_activate found through the node's label. The editing commands go to
// the web view, where they apply to the page's focus and selection.
void run_predefined(AppCore& core, WindowState& state, const MenuNode& node) {
    const auto edit = [&](const char* command) {
        webkit_web_view_execute_editing_command(state.webview, command);
    };
    switch (node.predefined) {
        case PredefinedItem::Separator: return;
        case PredefinedItem::Copy: edit(WEBKIT_EDITING_COMMAND_COPY); return;
        case PredefinedItem::Cut: edit(WEBKIT_EDITING_COMMAND_CUT); return;
        case PredefinedItem::Paste: edit(WEBKIT_EDITING_COMMAND_PASTE); return;
        case PredefinedItem::SelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); return;
        case PredefinedItem::Undo: edit(WEBKIT_EDITING_COMMAND_UNDO); return;
        case PredefinedItem::Redo: edit(WEBKIT_EDITING_COMMAND_REDO); return;
        case PredefinedItem::Minimize: gtk_window_iconify(GTK_WINDOW(state.window)); return;
        case PredefinedItem::Maximize: toggle_maximize(state); return;
        case PredefinedItem::Fullscreen: toggle_fullscreen(state); return;
        case PredefinedItem::Hide: gtk_widget_hide(state.window); return;
        // A close request, which the application answers as it answers the window's own close.
        case PredefinedItem::CloseWindow: gtk_window_close(GTK_WINDOW(state.window)); return;
        case PredefinedItem::About: show_about(core, state, node.about); return;
    }
}

void on_activate(GtkMenuItem* widget, gpointer data) noexcept {
    try {
        const auto* activation = static_cast<Activation*>(data);
        auto node = activation->node.lock();
        // An application menu ends here: no event goes to a page, and node->checked is not updated
        // from the widget, so the handler receives the node as it was before the click.
        if (node && activation->on_item) {
            // Held here: the handler may end the menu, and with it this activation.
            const auto on_item = activation->on_item;
            (*on_item)(*node);
            return;
        }
        auto core = activation->core.lock();
        if (!node || !core) return;
        // GTK has already flipped the check mark when this handler runs, so the widget holds the
        // new state. It is stored before the window is looked up, so it is kept even when that
        // window has gone, and other displays of the same node are redrawn to match.
        if (node->kind == MenuKind::Check && GTK_IS_CHECK_MENU_ITEM(widget)) {
            node->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget)) != FALSE;
            menu_changed();
        }
        // The window is the one named in the node, which need not be the one whose menu was
        // clicked.
        WindowState* state = core->find_window(node->window_label);
        if (!state) return;
        if (node->kind == MenuKind::Predefined) {
            run_predefined(*core, *state, *node);
            return;
        }
        // A check item with id "wrap" and rid 7 that was just ticked sends
        // {"id":"wrap","rid":7,"checked":true}. A zero rid is left out, and "checked" is sent for
        // check items alone.
        nlohmann::json payload{{"id", node->id}};
        if (node->rid != 0) payload["rid"] = node->rid;
        if (node->kind == MenuKind::Check) payload["checked"] = node->checked;
        deliver_event(*state, "menu:activated", payload);
    } catch (...) {
    }
}

// Expects tightly packed RGBA, four bytes a pixel: a 32 x 32 image has rows of 128 bytes and 4096
// bytes in all. g_bytes_new copies the pixels, so the image need not outlive the pixbuf. The
// result is 16 x 16 whatever the proportions, or empty on failure, and the item is then shown
// without a picture.
glib::ObjectPtr<GdkPixbuf> menu_icon(const Image& image) {
    glib::BytesPtr bytes(g_bytes_new(image.rgba.data(), image.rgba.size()));
    auto full = glib::ObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
        bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
        static_cast<int>(image.height), static_cast<int>(image.width * 4)));
    if (!full) return {};
    return glib::ObjectPtr<GdkPixbuf>::adopt(
        gdk_pixbuf_scale_simple(full.get(), 16, 16, GDK_INTERP_BILINEAR));
}

// The settings of one build, passed by reference through the recursion. The widget count therefore
// covers the whole tree and not one level. With no accel group, shortcuts are shown but not bound.
struct Build {
    std::weak_ptr<AppCore> core;
    GtkAccelGroup* accel = nullptr;
    std::size_t widgets = 0;
    std::shared_ptr<const MenuItemHandler> on_item;
    MenuItemWidgets* by_id = nullptr;
};

void fill_menu(GtkWidget* shell, const MenuNode& menu, Build& build, std::size_t depth);

// Returns a new widget that is not yet shown or placed, or null for a node that has no place
// inside a menu. A separator returns early and so gets no id entry, shortcut or handler.
GtkWidget* item_widget(const std::shared_ptr<MenuNode>& node, Build& build, std::size_t depth) {
    const MenuNode& n = *node;
    GtkWidget* widget = nullptr;
    switch (n.kind) {
        case MenuKind::Menu: return nullptr;  // refused on insertion; never shown inside a menu
        case MenuKind::Predefined:
            if (n.predefined == PredefinedItem::Separator) return gtk_separator_menu_item_new();
            widget = gtk_menu_item_new_with_label(n.text.c_str());
            break;
        case MenuKind::Check:
            widget = gtk_check_menu_item_new_with_label(n.text.c_str());
            // Set before the handler is connected: setting the state activates the item.
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), n.checked);
            break;
        case MenuKind::Icon:
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            // The image item is what the tray's menu export shows icons for.
            widget = gtk_image_menu_item_new_with_label(n.text.c_str());
            if (n.icon) {
                if (auto pixbuf = menu_icon(*n.icon)) {
                    gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(widget),
                                                  gtk_image_new_from_pixbuf(pixbuf.get()));
                }
            }
            gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(widget), TRUE);
            G_GNUC_END_IGNORE_DEPRECATIONS
            break;
        case MenuKind::Item:
        case MenuKind::Submenu:
            widget = gtk_menu_item_new_with_label(n.text.c_str());
            break;
    }
    gtk_widget_set_sensitive(widget, n.enabled);
    if (build.by_id && !n.id.empty()) build.by_id->emplace(n.id, widget);
    if (n.accelerator) {
        if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget)); GTK_IS_ACCEL_LABEL(label))
            gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), n.accelerator->key,
                                      static_cast<GdkModifierType>(n.accelerator->modifiers));
        // Predefined items show their shortcut without binding it. By default a GTK window tries
        // its accelerators before the focused widget, so a bound Ctrl+C would be taken before the
        // web view saw the key.
        if (build.accel && n.kind != MenuKind::Predefined && n.kind != MenuKind::Submenu)
            gtk_widget_add_accelerator(widget, "activate", build.accel, n.accelerator->key,
                                       static_cast<GdkModifierType>(n.accelerator->modifiers),
                                       GTK_ACCEL_VISIBLE);
    }
    if (n.kind == MenuKind::Submenu) {
        // The top menu's items are at depth 0 and each submenu adds one. At the limit the item
        // still appears but opens nothing, which bounds the recursion.
        if (depth < kMaxMenuDepth) {
            GtkWidget* submenu = gtk_menu_new();
            fill_menu(submenu, n, build, depth + 1);
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
        }
        return widget;
    }
    // The Activation belongs to the signal connection: the notify function deletes it when the
    // handler is disconnected or the widget goes. Submenu items have returned above, so opening
    // one sends nothing.
    g_signal_connect_data(
        widget, "activate", G_CALLBACK(on_activate),
        new Activation{node, build.core, build.on_item},
        +[](gpointer data, GClosure*) noexcept { delete static_cast<Activation*>(data); },
        GConnectFlags{});
    return widget;
}

void fill_menu(GtkWidget* shell, const MenuNode& menu, Build& build, std::size_t depth) {
    for (const auto& child : menu.children) {
        // The count is shared by all levels, so once it reaches the limit no level starts another
        // item and the rest of the tree is left out.
        if (build.widgets >= kMaxMenuWidgets) return;
        GtkWidget* widget = item_widget(child, build, depth);
        if (!widget) continue;
        ++build.widgets;
        gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget);
        gtk_widget_show(widget);
    }
}

}  // namespace

// The returned widget has a floating reference that the caller must sink or place in a container.
// The items are already shown, but the bar or menu itself is not.
GtkWidget* build_menu_widget(const MenuNode& menu, std::weak_ptr<AppCore> core, bool bar,
                             GtkAccelGroup* accel) {
    GtkWidget* shell = bar ? gtk_menu_bar_new() : gtk_menu_new();
    Build build{std::move(core), accel, 0, nullptr, nullptr};
    fill_menu(shell, menu, build, 0);
    return shell;
}

// Leaves the core empty, so on_activate can only reach the handler, which all items share. Without
// an accel group, shortcuts are merely displayed.
GtkWidget* build_app_menu_widget(const MenuNode& menu, MenuItemHandler on_item,
                                 MenuItemWidgets* widgets) {
    GtkWidget* shell = gtk_menu_new();
    Build build;
    build.on_item = std::make_shared<const MenuItemHandler>(std::move(on_item));
    build.by_id = widgets;
    fill_menu(shell, menu, build, 0);
    return shell;
}

// Builds a single item for a menu that the caller fills itself; the caller also has to append and
// show it. Submenus give null, as does a node of kind Menu.
GtkWidget* build_app_menu_item(const std::shared_ptr<MenuNode>& item, MenuItemHandler on_item) {
    Build build;
    build.on_item = std::make_shared<const MenuItemHandler>(std::move(on_item));
    return item->kind == MenuKind::Submenu ? nullptr : item_widget(item, build, 0);
}

namespace {

// The popup's own reference (taken when it popped up) passes to the queued task, which destroys
// the menu; a task that never runs still lets the reference go.
void on_popup_closed(GtkMenuShell* shell, gpointer) noexcept {
    auto menu = glib::ObjectPtr<GtkMenuShell>::adopt(shell);
    const auto destroy = [menu] { gtk_widget_destroy(GTK_WIDGET(menu.get())); };
    try {
        // GTK emits "deactivate" before it activates the chosen item, so destroying the menu right
        // here would lose the user's choice.
        glib::post(destroy, G_PRIORITY_DEFAULT_IDLE);
    } catch (...) {
    }
}

}  // namespace

Status popup_menu(std::weak_ptr<AppCore> core, WindowState& state, const MenuNode& menu,
                  std::optional<std::pair<int, int>> at) {
    if (!menu.holds_items()) return fail("only a menu or a submenu can pop up");
    GdkWindow* gdk = gtk_widget_get_window(state.window);
    if (!gdk || !gtk_widget_get_visible(state.window)) return fail("the window is not shown");
    // One pixel at the window's origin, which stays the anchor when no position is given and there
    // is no pointer device. Both sources below use coordinates relative to the window.
    GdkRectangle rect{0, 0, 1, 1};
    if (at) {
        rect.x = at->first;
        rect.y = at->second;
    } else {
        GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (pointer) gdk_window_get_device_position(gdk, pointer, &rect.x, &rect.y, nullptr);
    }
    auto popup = glib::ObjectPtr<GtkWidget>::adopt_sink(
        build_menu_widget(menu, std::move(core), false, nullptr));
    GtkWidget* widget = popup.get();
    gtk_menu_attach_to_widget(GTK_MENU(widget), state.window, nullptr);
    // The menu is ours until it closes; then it goes, once the activated item (if any) has run.
    g_signal_connect(widget, "deactivate", G_CALLBACK(on_popup_closed), nullptr);
    // Puts the menu's top left corner on that of the rectangle: for (120, 80) the menu opens down
    // and to the right from there, unless GTK moves it to keep it on the screen.
    gtk_menu_popup_at_rect(GTK_MENU(widget), gdk, &rect, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, nullptr);
    // The popup call returns nothing, so visibility is the sign of failure. The handler is
    // disconnected before the menu is destroyed: otherwise a late "deactivate" would adopt the
    // reference that popup still holds, and it would be released twice.
    if (!gtk_widget_get_visible(widget)) {
        g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(on_popup_closed),
                                             nullptr);
        gtk_widget_destroy(widget);
        return fail("the menu could not be shown");
    }
    // Shown: the reference now belongs to the close handler.
    (void)popup.release();
    return {};
}

namespace {

// A window's menu bar above the web view, with the accelerators of its items bound in the window.
class WindowMenuBar final : public Resource, public MenuDisplay {
public:
    // Window and layout are not owned. The weak pointers turn both members to null when GTK
    // disposes of the widgets first, and the later methods test for that. The accel group joins
    // the window once and outlives the rebuilds; rebuild comes last because it needs all of this
    // in place.
    WindowMenuBar(std::weak_ptr<AppCore> core, WindowState& state, std::shared_ptr<MenuNode> menu)
        : m_core(std::move(core)), m_menu(std::move(menu)), m_window(state.window),
          m_layout(state.layout),
          m_accel(glib::ObjectPtr<GtkAccelGroup>::adopt(gtk_accel_group_new())) {
        g_object_add_weak_pointer(G_OBJECT(m_window), reinterpret_cast<gpointer*>(&m_window));
        g_object_add_weak_pointer(G_OBJECT(m_layout), reinterpret_cast<gpointer*>(&m_layout));
        gtk_window_add_accel_group(GTK_WINDOW(m_window), m_accel.get());
        rebuild();
    }

    // The bar goes first, and its items' key bindings with it. The weak pointers of widgets that
    // still live must be removed, or GObject would later write null into this freed object.
    ~WindowMenuBar() override {
        remove_bar();
        if (m_window) {
            gtk_window_remove_accel_group(GTK_WINDOW(m_window), m_accel.get());
            g_object_remove_weak_pointer(G_OBJECT(m_window),
                                         reinterpret_cast<gpointer*>(&m_window));
        }
        if (m_layout)
            g_object_remove_weak_pointer(G_OBJECT(m_layout),
                                         reinterpret_cast<gpointer*>(&m_layout));
    }

    // Replaces the whole bar. The old one is destroyed before the new one is built, so no shortcut
    // is bound twice. Once the layout is gone, this leaves no bar.
    void rebuild() override {
        remove_bar();
        if (!m_layout) return;
        m_bar = build_menu_widget(*m_menu, m_core, true, m_accel.get());
        gtk_box_pack_start(GTK_BOX(m_layout), m_bar, FALSE, FALSE, 0);
        g_object_add_weak_pointer(G_OBJECT(m_bar), reinterpret_cast<gpointer*>(&m_bar));
        gtk_widget_show(m_bar);
    }

    [[nodiscard]] const std::shared_ptr<MenuNode>& menu() const noexcept { return m_menu; }

private:
    // Does nothing when the bar was already destroyed along with its layout, since the weak
    // pointer has then cleared m_bar. GObject finds the weak pointer by the address of m_bar, so
    // emptying the member first does no harm.
    void remove_bar() noexcept {
        if (!m_bar) return;
        GtkWidget* bar = std::exchange(m_bar, nullptr);
        g_object_remove_weak_pointer(G_OBJECT(bar), reinterpret_cast<gpointer*>(&m_bar));
        gtk_widget_destroy(bar);
    }

    std::weak_ptr<AppCore> m_core;
    std::shared_ptr<MenuNode> m_menu;
    GtkWidget* m_window;
    GtkWidget* m_layout;
    GtkWidget* m_bar = nullptr;
    glib::ObjectPtr<GtkAccelGroup> m_accel;
};

}  // namespace

// Returns the menu shown until now, or null. A null menu just removes the bar. The bar hangs on
// the window's state, where the command channel also resets it when a new page is committed.
std::shared_ptr<MenuNode> set_window_menu(std::weak_ptr<AppCore> core, WindowState& state,
                                          std::shared_ptr<MenuNode> menu) {
    std::shared_ptr<MenuNode> previous;
    // The previous menu is taken out before the reset, which may end the bar that holds it. The
    // cast is needed because the state stores the bar as a general Resource, and it gives null
    // when there is none.
    if (auto* bar = dynamic_cast<WindowMenuBar*>(state.menu_bar.get())) previous = bar->menu();
    state.menu_bar.reset();
    if (menu && state.layout)
        state.menu_bar = std::make_shared<WindowMenuBar>(std::move(core), state, std::move(menu));
    return previous;
}

}  // namespace rururav::shell
