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
    std::map<std::uint64_t, Listener> listeners;
    std::uint64_t next_listener = 1;
    // The last geometry told to the page, so only real changes become events.
    int width = -1, height = -1, x = INT32_MIN, y = INT32_MIN;

    ~Channel() {
        if (manager) {
            g_signal_handler_disconnect(manager, message_handler);
            g_object_unref(manager);
        }
        if (view) {
            g_signal_handler_disconnect(view, load_handler);
            g_object_unref(view);
        }
    }
};

Channel* channel_of(WindowState& state) {
    return state.window ? static_cast<Channel*>(g_object_get_data(G_OBJECT(state.window), kChannelKey))
                        : nullptr;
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
                webkit_script_message_reply_return_error_message(reply,
                                                                 result.error().message.c_str());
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
    webkit_script_message_reply_return_error_message(reply, text.c_str());
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) noexcept {
    auto* channel = static_cast<Channel*>(data);
    try {
        gchar* text = value ? jsc_value_to_json(value, 0) : nullptr;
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
    // Listeners belong to the page that registered them.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<Channel*>(data)->listeners.clear();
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

void attach_channel(std::weak_ptr<AppCore> core, WindowState& state) {
    auto* channel = new Channel;
    channel->core = std::move(core);
    channel->label = state.config.label;
    channel->view = WEBKIT_WEB_VIEW(g_object_ref(state.webview));
    channel->manager =
        WEBKIT_USER_CONTENT_MANAGER(g_object_ref(webkit_web_view_get_user_content_manager(state.webview)));
    g_object_set_data_full(G_OBJECT(state.window), kChannelKey, channel,
                           [](gpointer data) { delete static_cast<Channel*>(data); });

    const std::string& key = process_channel_key();
    if (key.empty()) return;  // no key, no channel: every page is left without one
    const std::string source = channel_script(key);
    WebKitUserScript* script = webkit_user_script_new(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(channel->manager, script);
    webkit_user_script_unref(script);

    const std::string name(kIpcHandlerName);
    webkit_user_content_manager_register_script_message_handler_with_reply(channel->manager,
                                                                           name.c_str(), nullptr);
    const std::string signal = "script-message-with-reply-received::" + name;
    channel->message_handler =
        g_signal_connect(channel->manager, signal.c_str(), G_CALLBACK(on_message), channel);
    channel->load_handler =
        g_signal_connect(channel->view, "load-changed", G_CALLBACK(on_load_changed), channel);
    // The window's own signals end with the window, which also ends the channel.
    g_signal_connect(state.window, "configure-event", G_CALLBACK(on_configure), channel);
    g_signal_connect(state.window, "focus-in-event", G_CALLBACK(on_focus_change), channel);
    g_signal_connect(state.window, "focus-out-event", G_CALLBACK(on_focus_change), channel);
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
