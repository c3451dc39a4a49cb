#include "shell/ipc.hpp"

#include <jsc/jsc.h>

#include <map>
#include <utility>

#include "shell/acl.hpp"
#include "shell/app_core.hpp"
#include "shell/commands.hpp"
#include "shell/ipc_message.hpp"

namespace rururav::shell {

using nlohmann::json;

namespace {

constexpr const char* kChannelKey = "rururav-command-channel";

struct Listener {
    std::string event;
    std::int64_t handler = 0;
};

// The channel of one window. Owned by the window object (object data), so it lives exactly as
// long as the window; it holds its own references to the web view and the content manager and
// disconnects from them when it goes, so no signal reaches a freed channel.
struct Channel {
    std::weak_ptr<AppCore> core;
    std::string label;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* manager = nullptr;
    gulong message_handler = 0;
    gulong load_handler = 0;
    gulong policy_handler = 0;
    gulong drag_handler = 0;
    gulong theme_handler = 0;
    gulong dark_handler = 0;
    std::map<std::uint64_t, Listener> listeners;
    std::uint64_t next_listener = 1;
    std::map<std::uint32_t, std::shared_ptr<Resource>> resources;
    std::uint32_t next_resource = 1;
    std::string theme;  // the theme last told to the page
    // The last geometry told to the page, so only real changes become events.
    int width = -1, height = -1, x = INT32_MIN, y = INT32_MIN;

    ~Channel() {
        if (manager) {
            disconnect(manager, message_handler);
            g_object_unref(manager);
        }
        if (view) {
            disconnect(view, load_handler);
            disconnect(view, policy_handler);
            disconnect(view, drag_handler);
            g_object_unref(view);
        }
        if (GtkSettings* settings = gtk_settings_get_default()) {
            disconnect(settings, theme_handler);
            disconnect(settings, dark_handler);
        }
    }

    static void disconnect(gpointer instance, gulong handler) noexcept {
        if (handler && g_signal_handler_is_connected(instance, handler))
            g_signal_handler_disconnect(instance, handler);
    }
};

Channel* channel_of(WindowState& state) {
    return state.window ? static_cast<Channel*>(g_object_get_data(G_OBJECT(state.window), kChannelKey))
                        : nullptr;
}

// An error text as the page is to see it: the reply carries C strings, so a NUL byte (which a page
// can put into a command name) is written out instead of cutting the text short.
std::string page_text(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\0')
            out += "\\0";
        else
            out += c;
    }
    return out;
}

// Answers a message once, on the main thread; keeps the reply and the script context alive for a
// handler that answers later.
class Reply {
public:
    Reply(WebKitScriptMessageReply* reply, JSCContext* context)
        : m_reply(webkit_script_message_reply_ref(reply)),
          m_context(JSC_CONTEXT(g_object_ref(context))) {}
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply() {
        // A reply dropped unanswered would leave the page's promise pending for ever.
        if (m_reply) answer(fail("the command was dropped"));
        g_object_unref(m_context);
    }

    void answer(const Result<json>& result) noexcept {
        if (!m_reply) return;
        WebKitScriptMessageReply* reply = std::exchange(m_reply, nullptr);
        try {
            if (result) {
                const std::string text = result->dump(-1, ' ', true, json::error_handler_t::replace);
                JSCValue* value = jsc_value_new_from_json(m_context, text.c_str());
                if (!value) value = jsc_value_new_null(m_context);
                webkit_script_message_reply_return_value(reply, value);
                g_object_unref(value);
            } else {
                webkit_script_message_reply_return_error_message(
                    reply, page_text(result.error().message).c_str());
            }
        } catch (...) {
            webkit_script_message_reply_return_error_message(reply, "the answer failed");
        }
        webkit_script_message_reply_unref(reply);
    }

private:
    WebKitScriptMessageReply* m_reply;
    JSCContext* m_context;
};

void refuse(WebKitScriptMessageReply* reply, const std::string& text) {
    webkit_script_message_reply_return_error_message(reply, page_text(text).c_str());
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) noexcept {
    auto* channel = static_cast<Channel*>(data);
    try {
        // The channel's script sends JSON text. Any other value, which every frame can post, is
        // refused unread: turning it into text here would cost what the sender chooses (a few
        // shared objects stand for gigabytes of JSON), on the main thread.
        if (!value || !jsc_value_is_string(value)) {
            refuse(reply, "the message is not text");
            return TRUE;
        }
        gchar* text = jsc_value_to_string(value);
        if (!text) {
            refuse(reply, "the message could not be read");
            return TRUE;
        }
        auto request = decode_request(text);
        g_free(text);
        if (!request) {
            refuse(reply, request.error().message);
            return TRUE;
        }
        // Only the top frame's script knows the key: a frame of another origin that reaches the
        // handler directly gets no further than this.
        if (!keys_equal(request->key, process_channel_key())) {
            refuse(reply, "the call was not made by the page's channel");
            return TRUE;
        }
        auto core = channel->core.lock();
        if (!core || !core->find_window(channel->label)) {
            refuse(reply, "the window is gone");
            return TRUE;
        }
        const char* uri = webkit_web_view_get_uri(channel->view);
        const auto decision =
            decide_call(request->command, uri ? uri : "", channel->label, core->context);
        if (decision.verdict != AclVerdict::Allowed) {
            refuse(reply, decision.message);
            return TRUE;
        }
        auto answer = std::make_shared<Reply>(reply, jsc_value_get_context(value));
        CommandCall call{core, channel->label, std::move(request->command),
                         std::move(request->args)};
        run_command(std::move(call), [answer](Result<json> result) { answer->answer(result); });
    } catch (...) {
        refuse(reply, "the call failed");
    }
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept {
    // Listeners and resources belong to the page that made them.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* channel = static_cast<Channel*>(data);
    channel->listeners.clear();
    // Swapped out first: a resource's destructor must not find itself still in the table.
    auto released = std::exchange(channel->resources, {});
    released.clear();
    if (auto core = channel->core.lock())
        if (WindowState* state = core->find_window(channel->label)) state->menu_bar.reset();
}

// A page never opens a second window. A link that asks for a new window (target=_blank, or a
// modifier the page did not take over) is dropped here; window.open does not pass through this
// decision and is answered in the web view's create signal instead.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) noexcept {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void emit_window_event(Channel* channel, const char* name, const json& payload) {
    auto core = channel->core.lock();
    if (!core) return;
    if (WindowState* state = core->find_window(channel->label)) deliver_event(*state, name, payload);
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) noexcept {
    auto* channel = static_cast<Channel*>(data);
    try {
        if (event->width != channel->width || event->height != channel->height) {
            channel->width = event->width;
            channel->height = event->height;
            emit_window_event(channel, "window:resized",
                              {{"width", event->width}, {"height", event->height}});
        }
        if (event->x != channel->x || event->y != channel->y) {
            channel->x = event->x;
            channel->y = event->y;
            emit_window_event(channel, "window:moved", {{"x", event->x}, {"y", event->y}});
        }
    } catch (...) {
    }
    return FALSE;
}

gboolean on_focus_change(GtkWidget*, GdkEventFocus* event, gpointer data) noexcept {
    try {
        emit_window_event(static_cast<Channel*>(data), event->in ? "window:focus" : "window:blur",
                          nullptr);
    } catch (...) {
    }
    return FALSE;
}

}  // namespace

std::string current_theme() {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return "light";
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &name, nullptr);
    const std::string theme = name ? name : "";
    g_free(name);
    const bool dark = prefer_dark || theme.find("dark") != std::string::npos ||
                      theme.find("Dark") != std::string::npos;
    return dark ? "dark" : "light";
}

namespace {

void on_theme_setting(GObject*, GParamSpec*, gpointer data) noexcept {
    auto* channel = static_cast<Channel*>(data);
    try {
        std::string theme = current_theme();
        if (theme == channel->theme) return;
        channel->theme = std::move(theme);
        emit_window_event(channel, "window:theme-changed", channel->theme);
    } catch (...) {
    }
}

// Files dropped on the web view: their paths go to listening pages. The drop itself is left to
// the web view.
void on_drag_data(GtkWidget*, GdkDragContext*, int x, int y, GtkSelectionData* data, guint,
                  guint, gpointer user_data) noexcept {
    try {
        gchar** uris = gtk_selection_data_get_uris(data);
        if (!uris) return;
        json paths = json::array();
        for (gchar** uri = uris; *uri; ++uri) {
            if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
                paths.push_back(path);
                g_free(path);
            }
        }
        g_strfreev(uris);
        if (!paths.empty())
            emit_window_event(static_cast<Channel*>(user_data), "window:drag-drop",
                              {{"paths", paths}, {"position", {{"x", x}, {"y", y}}}});
    } catch (...) {
    }
}

}  // namespace

void attach_channel(std::weak_ptr<AppCore> core, WindowState& state) {
    auto* channel = new Channel;
    channel->core = std::move(core);
    channel->label = state.config.label;
    channel->view = WEBKIT_WEB_VIEW(g_object_ref(state.webview));
    channel->manager =
        WEBKIT_USER_CONTENT_MANAGER(g_object_ref(webkit_web_view_get_user_content_manager(state.webview)));
    g_object_set_data_full(G_OBJECT(state.window), kChannelKey, channel,
                           [](gpointer data) { delete static_cast<Channel*>(data); });

    channel->load_handler =
        g_signal_connect(channel->view, "load-changed", G_CALLBACK(on_load_changed), channel);
    channel->policy_handler =
        g_signal_connect(channel->view, "decide-policy", G_CALLBACK(on_decide_policy), channel);
    channel->drag_handler =
        g_signal_connect(channel->view, "drag-data-received", G_CALLBACK(on_drag_data), channel);
    if (GtkSettings* settings = gtk_settings_get_default()) {
        channel->theme = current_theme();
        channel->theme_handler = g_signal_connect(settings, "notify::gtk-theme-name",
                                                  G_CALLBACK(on_theme_setting), channel);
        channel->dark_handler =
            g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme",
                             G_CALLBACK(on_theme_setting), channel);
    }
    // The window's own signals end with the window, which also ends the channel.
    g_signal_connect(state.window, "configure-event", G_CALLBACK(on_configure), channel);
    g_signal_connect(state.window, "focus-in-event", G_CALLBACK(on_focus_change), channel);
    g_signal_connect(state.window, "focus-out-event", G_CALLBACK(on_focus_change), channel);

    const std::string& key = process_channel_key();
    if (key.empty()) return;  // no key, no channel: pages get no entry point and no handler
    auto app = channel->core.lock();
    const std::string pattern = app ? channel_script_pattern(app->context.frontend_location) : "";
    if (pattern.empty()) return;
    const std::string source = channel_script(key);
    const char* allow[] = {pattern.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(channel->manager, script);
    webkit_user_script_unref(script);

    const std::string name(kIpcHandlerName);
    webkit_user_content_manager_register_script_message_handler_with_reply(channel->manager,
                                                                           name.c_str(), nullptr);
    const std::string signal = "script-message-with-reply-received::" + name;
    channel->message_handler =
        g_signal_connect(channel->manager, signal.c_str(), G_CALLBACK(on_message), channel);
}

Result<std::uint64_t> add_listener(WindowState& state, const std::string& event,
                                   std::int64_t handler) {
    Channel* channel = channel_of(state);
    if (!channel) return fail("the window has no command channel");
    // A page that registers without bound is refused rather than allowed to grow the table.
    if (channel->listeners.size() >= 4096) return fail("too many event listeners");
    const auto id = channel->next_listener++;
    channel->listeners.emplace(id, Listener{event, handler});
    return id;
}

bool remove_listener(WindowState& state, std::string_view event, std::uint64_t id) {
    Channel* channel = channel_of(state);
    if (!channel) return false;
    const auto it = channel->listeners.find(id);
    if (it == channel->listeners.end() || it->second.event != event) return false;
    channel->listeners.erase(it);
    return true;
}

Result<std::uint32_t> add_resource(WindowState& state, std::shared_ptr<Resource> resource) {
    Channel* channel = channel_of(state);
    if (!channel) return fail("the window has no command channel");
    if (channel->resources.size() >= kMaxPageResources)
        return fail("too many native objects held by the page");
    std::uint32_t id = channel->next_resource++;
    if (id == 0) id = channel->next_resource++;
    channel->resources.emplace(id, std::move(resource));
    return id;
}

std::shared_ptr<Resource> find_resource(WindowState& state, std::uint32_t id) {
    Channel* channel = channel_of(state);
    if (!channel) return nullptr;
    const auto it = channel->resources.find(id);
    return it == channel->resources.end() ? nullptr : it->second;
}

std::vector<std::pair<std::uint32_t, std::shared_ptr<Resource>>> page_resources(WindowState& state) {
    Channel* channel = channel_of(state);
    if (!channel) return {};
    return {channel->resources.begin(), channel->resources.end()};
}

bool close_resource(WindowState& state, std::uint32_t id) {
    Channel* channel = channel_of(state);
    if (!channel) return false;
    const auto it = channel->resources.find(id);
    if (it == channel->resources.end()) return false;
    // Out of the table before it is released.
    auto released = std::move(it->second);
    channel->resources.erase(it);
    released.reset();
    return true;
}

void deliver_event(WindowState& state, const std::string& event, const json& payload) {
    Channel* channel = channel_of(state);
    if (!channel) return;
    for (const auto& [id, listener] : channel->listeners) {
        if (listener.event != event) continue;
        const json message{{"event", event}, {"id", id}, {"payload", payload}};
        // ASCII-only JSON is a valid script expression.
        const std::string script =
            "window.__rururavIpc && window.__rururavIpc.dispatch(" +
            std::to_string(listener.handler) + ", " +
            message.dump(-1, ' ', true, json::error_handler_t::replace) + ");";
        webkit_web_view_evaluate_javascript(channel->view, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }
}

}  // namespace rururav::shell
