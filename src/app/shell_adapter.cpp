#include "app/shell_adapter.hpp"

namespace rururav::app {

namespace {
template <typename F>
Status with_window(shell::AppHandle& app, std::string_view label, F&& fn) {
    auto window = app.get_window(label);
    if (!window) return fail("window not found: " + std::string(label));
    return fn(*window);
}
}  // namespace

bool ShellAdapter::has_window(std::string_view label) {
    return m_app.get_window(label).has_value();
}

Status ShellAdapter::navigate(std::string_view label, const std::string& url) {
    return with_window(m_app, label, [&](const shell::Window& w) { return w.navigate(url); });
}

Status ShellAdapter::wait_for_load(std::string_view label, std::chrono::milliseconds limit) {
    return with_window(m_app, label,
                       [limit](const shell::Window& w) { return w.wait_for_load(limit); });
}

Status ShellAdapter::show(std::string_view label) {
    return with_window(m_app, label, [](const shell::Window& w) { return w.show(); });
}

Status ShellAdapter::hide(std::string_view label) {
    return with_window(m_app, label, [](const shell::Window& w) { return w.hide(); });
}

Status ShellAdapter::focus(std::string_view label) {
    return with_window(m_app, label, [](const shell::Window& w) { return w.set_focus(); });
}

}  // namespace rururav::app
