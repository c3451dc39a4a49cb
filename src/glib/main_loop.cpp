#include "glib/main_loop.hpp"

#include <glib.h>

namespace rururav::glib {

void post(std::function<void()> fn) {
    auto* closure = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) noexcept -> gboolean {
            try {
                (*static_cast<std::function<void()>*>(data))();
            } catch (...) {
            }
            return G_SOURCE_REMOVE;
        },
        closure, [](gpointer data) noexcept { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace rururav::glib
