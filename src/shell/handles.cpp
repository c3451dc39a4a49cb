// The handles the product holds on the running application: AppHandle, Window and MenuItem. They
// may be used from any thread; what touches the toolkit is carried out on the main thread.

#include "base/user_dirs.hpp"
#include "shell/app_core.hpp"
#include "shell/event_loop.hpp"

namespace rururav::shell {

namespace {

// Runs fn with the state of the window `label` on the main thread and returns its result; "window
// not found" when there is no such window.
template <typename T>
Result<T> with_window(const std::shared_ptr<AppCore>& core, const std::string& label,
                      std::function<Result<T>(WindowState&)> fn) {
    // The closure owns a reference to the core and a copy of the label, so it does not depend on
    // the handle that made the call. The window is looked up inside it, on the main thread,
    // because a handle holds only a label and its window may have gone since.
    return run_on_main<T>(core, [core, label, fn = std::move(fn)]() -> Result<T> {
        WindowState* state = core->find_window(label);
        if (!state) return fail("window not found: " + label);
        return fn(*state);
    });
}

// For actions with no result of their own: the wrapper turns a finished fn into success, so the
// only failures are those of the lookup and of reaching the main thread. A plain lambda picks this
// overload, since T cannot be deduced from it.
Status with_window(const std::shared_ptr<AppCore>& core, const std::string& label,
                   std::function<void(WindowState&)> fn) {
    return with_window<void>(core, label, [fn = std::move(fn)](WindowState& state) -> Status {
        fn(state);
        return {};
    });
}

}  // namespace

// --- Window -------------------------------------------------------------------------------

Window::Window(std::shared_ptr<AppCore> core, std::string label)
    : m_core(std::move(core)), m_label(std::move(label)) {}

Status Window::show() const {
    return with_window(m_core, m_label, [](WindowState& s) { gtk_widget_show(s.window); });
}

Status Window::hide() const {
    return with_window(m_core, m_label, [](WindowState& s) { gtk_widget_hide(s.window); });
}

Status Window::set_focus() const {
    return with_window(m_core, m_label, [](WindowState& s) {
        gtk_window_present_with_time(GTK_WINDOW(s.window), GDK_CURRENT_TIME);
        // Presenting the window alone leaves the focus on whichever widget had it; this gives it
        // to the page.
        gtk_widget_grab_focus(GTK_WIDGET(s.webview));
    });
}

Status Window::navigate(const std::string& url) const {
    return with_window(m_core, m_label, [url](WindowState& s) {
        // Counting the navigation makes navigations differ from settled, so a later wait_for_load
        // does not take the previous page's finished load for this one.
        ++s.navigations;
        webkit_web_view_load_uri(s.webview, url.c_str());
    });
}

// Succeeds at once when the latest navigation has settled; otherwise leaves a LoadWait with the
// window and blocks the calling thread on main_gate until it is settled, the window is gone, the
// gate closes or the limit passes.
Status Window::wait_for_load(std::chrono::milliseconds limit) const {
    if (m_core->on_main_thread())
        return fail("waiting for a page load would block the main loop");
    // Taken before going to the main thread, so time spent getting there counts against the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Shared with the window's list, so the entry stays valid there even if this call times out
    // and returns first.
    auto wait = std::make_shared<LoadWait>();
    auto settled = with_window<bool>(m_core, m_label, [wait](WindowState& state) -> Result<bool> {
        // The test and the queueing happen in one main-thread step; no other main-thread work can
        // come between them and leave this wait unnoticed.
        if (state.settled == state.navigations) return true;
        state.load_waits.push_back(wait);
        return false;
    });
    if (!settled) return fail(settled.error().message);
    if (*settled) return {};
    bool gone = false;
    const auto end = m_core->main_gate.wait_until(deadline, [&] {
        // Met covers both a settled load and a vanished window. Copying the flag in the predicate
        // lets the code after the wait tell them apart without reading the shared object again.
        gone = wait->gone;
        return wait->settled || wait->gone;
    });
    switch (end) {
        case glib::LoopGate::WaitEnd::Met:
            if (gone) return fail("window not found: " + m_label);
            return {};
        case glib::LoopGate::WaitEnd::Closed:
            return fail("the application is shutting down");
        case glib::LoopGate::WaitEnd::TimedOut:
            break;
    }
    return fail("the page of window " + m_label + " has not finished loading");
}

Result<std::string> Window::url() const {
    return with_window<std::string>(m_core, m_label, [](WindowState& state) -> Result<std::string> {
        // WebKit gives null while no address has been set, which becomes an empty string. The text
        // is copied here because the pointer belongs to the view.
        const char* uri = webkit_web_view_get_uri(state.webview);
        return std::string(uri ? uri : "");
    });
}

Result<bool> Window::is_visible() const {
    return with_window<bool>(m_core, m_label, [](WindowState& state) -> Result<bool> {
        // This is the widget's own visible flag: a window that is minimised or covered by others
        // still counts as visible.
        return gtk_widget_get_visible(state.window) != FALSE;
    });
}

// --- MenuItem -----------------------------------------------------------------------------

MenuItem::MenuItem(std::shared_ptr<AppCore> core, std::string id)
    : m_core(std::move(core)), m_id(std::move(id)) {}

Status MenuItem::set_text(const std::string& text) const {
    auto core = m_core;
    auto id = m_id;
    return run_on_main<void>(core, [core, id, text]() -> Status {
        // Checked on the main thread at the time of the call, so an item handle may be made before
        // the tray exists.
        if (!core->tray) return fail("no tray menu");
        return core->tray->set_item_text(id, text);
    });
}

Result<std::string> MenuItem::text() const {
    auto core = m_core;
    auto id = m_id;
    return run_on_main<std::string>(core, [core, id]() -> Result<std::string> {
        if (!core->tray) return fail("no tray menu");
        return core->tray->item_text(id);
    });
}

// --- AppHandle ----------------------------------------------------------------------------

const Context& AppHandle::context() const { return m_core->context; }

// The answer holds only for the moment of the lookup. If the window goes afterwards, the returned
// handle's methods fail with "window not found". A failure to reach the main thread also gives no
// value.
std::optional<Window> AppHandle::get_window(std::string_view label) const {
    auto core = m_core;
    std::string name(label);
    auto found = run_on_main<bool>(core, [core, name]() -> Result<bool> {
        return core->find_window(name) != nullptr;
    });
    if (!found || !*found) return std::nullopt;
    return Window(m_core, std::move(name));
}

std::vector<std::string> AppHandle::window_labels() const {
    auto core = m_core;
    auto labels = run_on_main<std::vector<std::string>>(
        core, [core]() -> Result<std::vector<std::string>> {
            std::vector<std::string> out;
            for (auto& [label, _] : core->windows) out.push_back(label);
            return out;
        });
    // A failed call gives an empty list, which the caller cannot tell from having no windows.
    return labels ? *labels : std::vector<std::string>{};
}

// The id is not looked up here; an unknown one can show only when the item is used.
MenuItem AppHandle::menu_item(std::string id) const { return MenuItem(m_core, std::move(id)); }

Status AppHandle::build_tray(TrayOptions options) {
    if (!m_core->on_main_thread()) return fail("the tray is built on the main thread");
    // A failed creation returns before the assignment, so a tray built earlier stays in place.
    m_core->tray = RURURAV_TRY(Tray::create(*this, std::move(options)));
    return {};
}

Result<std::filesystem::path> AppHandle::app_data_dir() const {
    return RURURAV_TRY(user_data_directory()) / m_core->context.identifier;
}

// With the executable /usr/bin/demo and the package name "demo" this gives /usr/lib/demo; with
// /work/build/demo it gives /work/build. The path is only computed, not checked for existence.
Result<std::filesystem::path> AppHandle::resource_dir() const {
    const auto& exe = m_core->executable;
    if (exe.empty()) return fail("the executable's path is unknown");
    const auto dir = exe.parent_path();
    // Installed as <prefix>/bin/<exe>: resources under <prefix>/lib/<package>. Anywhere else (a
    // build tree), beside the executable.
    if (dir.filename() == "bin") return dir.parent_path() / "lib" / m_core->context.package_name;
    return dir;
}

const std::filesystem::path& AppHandle::executable() const { return m_core->executable; }
const std::vector<std::string>& AppHandle::arguments() const { return m_core->arguments; }

void AppHandle::post(std::function<void()> fn) const { glib::post(std::move(fn)); }

void AppHandle::request_exit(std::optional<int> code) const {
    // The posted closure holds its own reference, so the core is still there when it runs. The
    // caller gets no answer and does not learn here whether the exit was refused.
    auto core = m_core;
    glib::post([core, code] { handle_exit_request(*core, code); });
}

}  // namespace rururav::shell
