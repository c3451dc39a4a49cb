#pragma once

// One status-notifier tray item, made with the application indicator library (loaded at run time
// so the application starts, without a tray, on a system that has neither library). The item
// takes its icon by name from a theme directory: the image is written as a PNG file into a
// private temporary directory that goes with the item. Main thread only.
//
// The library can miss its registration with the tray host: when the host's name shows up on the
// bus before the library has its own bus connection, it never registers (and never tries again
// until the host restarts). So the item watches the host's name itself and, when a host is
// present but the item has not registered within a few seconds, makes the library's item again.

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "glib/dbus.hpp"
#include "glib/object_ptr.hpp"
#include "glib/signal_connection.hpp"
#include "glib/source_id.hpp"
#include "shell/context.hpp"

namespace rururav::shell {

class Indicator {
public:
    // id names the item on the bus and must be unique in the process. The icon files go into a
    // new private directory under icon_parent (the system's temporary directory when empty).
    static Result<std::unique_ptr<Indicator>> create(const std::string& id, const Image& icon,
                                                     const std::string& description,
                                                     const std::filesystem::path& icon_parent = {});
    Indicator(const Indicator&) = delete;
    Indicator& operator=(const Indicator&) = delete;
    // Withdraws the item and removes its icon files.
    ~Indicator();

    Status set_icon(const Image& icon, const std::string& description);
    // The menu is shown when the item is clicked; the indicator keeps a reference.
    void set_menu(GtkMenu* menu);
    // The item's title (hosts show it as the item's name or tooltip).
    void set_title(const std::string& title);
    // Text shown beside the icon by hosts that support it; false when the library cannot.
    bool set_label(const std::string& label);
    void set_visible(bool visible);
    [[nodiscard]] bool visible() const noexcept { return m_visible; }
    // Moves the icon files into a new private directory under parent.
    Status set_icon_parent(const std::filesystem::path& parent);
    // Removes the icon files (also usable on the way out without clean-up).
    void remove_files() noexcept;
    // Removes the icon files of every item that still exists, for a process that ends at once.
    static void remove_all_files() noexcept;

    // Whether the tray host has accepted the item.
    [[nodiscard]] bool registered() const noexcept { return m_registered; }

private:
    Indicator() = default;
    Status write_icon(const Image& icon);
    Status make_item();
    void drop_item() noexcept;
    void watch_host();
    void check_later();
    static void on_connection_changed(GObject*, gboolean connected, gpointer self) noexcept;

    struct Api;
    Api* m_api = nullptr;
    glib::ObjectPtr<GObject> m_indicator;
    glib::SignalConnection m_connection_changed;
    std::filesystem::path m_dir;
    std::string m_icon_name;
    std::string m_description;
    Image m_icon;
    unsigned m_icon_serial = 0;
    bool m_visible = true;
    std::string m_id;
    std::string m_title;
    std::string m_label;
    glib::ObjectPtr<GtkMenu> m_menu;
    glib::BusNameWatch m_host_watch;
    glib::SourceId m_check_timer;
    unsigned m_remakes = 0;
    unsigned m_generation = 0;
    bool m_host_present = false;
    bool m_registered = false;
};

}  // namespace rururav::shell
