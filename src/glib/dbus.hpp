#pragma once

#include <gio/gio.h>

#include <memory>
#include <utility>

namespace rururav::glib {

struct NodeInfoDeleter {
    void operator()(GDBusNodeInfo* info) const noexcept { g_dbus_node_info_unref(info); }
};
using NodeInfoPtr = std::unique_ptr<GDBusNodeInfo, NodeInfoDeleter>;

// Owner of a watch of a bus name (g_bus_watch_name): the destructor ends the watch, so neither
// callback runs after the owner is gone. Used on the thread whose main context the watch is on.
class BusNameWatch {
public:
    BusNameWatch() = default;
    explicit BusNameWatch(guint id) noexcept : m_id(id) {}
    BusNameWatch(const BusNameWatch&) = delete;
    BusNameWatch& operator=(const BusNameWatch&) = delete;
    BusNameWatch(BusNameWatch&& other) noexcept : m_id(std::exchange(other.m_id, 0)) {}
    BusNameWatch& operator=(BusNameWatch&& other) noexcept {
        if (this != &other) {
            reset();
            m_id = std::exchange(other.m_id, 0);
        }
        return *this;
    }
    ~BusNameWatch() { reset(); }
    void reset() noexcept {
        if (const guint id = std::exchange(m_id, 0)) g_bus_unwatch_name(id);
    }
    explicit operator bool() const noexcept { return m_id != 0; }

private:
    guint m_id = 0;
};

}  // namespace rururav::glib
