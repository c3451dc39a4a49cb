/*
 * Passes each window request to a handle made from the label for that one call, so no window
 * handle is kept between requests.
 */
#include "app/shell_adapter.hpp"

namespace rururav::app {

bool ShellAdapter::has_window(std::string_view label) {
    return m_app.get_window(label).has_value();
}

// A window that is gone answers each request with "window not found".
shell::Window ShellAdapter::window(std::string_view label) const {
    // Built without looking the label up, so a missing window shows only in the Status of the
    // request that follows.
    return shell::Window(m_app.core(), std::string(label));
}

Status ShellAdapter::navigate(std::string_view label, const std::string& url) {
    return window(label).navigate(url);
}

Status ShellAdapter::wait_for_load(std::string_view label, std::chrono::milliseconds limit) {
    return window(label).wait_for_load(limit);
}

Status ShellAdapter::show(std::string_view label) { return window(label).show(); }

Status ShellAdapter::hide(std::string_view label) { return window(label).hide(); }

Status ShellAdapter::focus(std::string_view label) { return window(label).set_focus(); }

}  // namespace rururav::app
