// The web-process side of the command channel, loaded by the web engine into each of its web
// processes. Here the calling document is known: the entry point goes only into the main frame's
// documents whose address has exactly the frontend's scheme, host and port, and every call carries
// the token of the document that made it, so the view can refuse calls of any document but the one
// it shows. Everything runs on the web process's main thread.

#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "glib/error.hpp"
#include "glib/object_ptr.hpp"
#include "shell/acl.hpp"
#include "shell/ipc_message.hpp"

namespace {

namespace shell = rururav::shell;
namespace glib = rururav::glib;
using Value = glib::ObjectPtr<JSCValue>;

// The document shown in the main frame of one page, as far as the channel is concerned.
struct PageDocument {
    std::string token;             // made anew for every document of the main frame
    bool local = false;            // the document got the entry point
    Value dispatch;                // the document's dispatch(id, event), or null
    GWeakRef frame;                // the main frame

    explicit PageDocument(WebKitFrame* main_frame) { g_weak_ref_init(&frame, main_frame); }
    PageDocument(const PageDocument&) = delete;
    PageDocument& operator=(const PageDocument&) = delete;
    ~PageDocument() { g_weak_ref_clear(&frame); }

    // The main frame's address now, or "" when the frame is gone.
    [[nodiscard]] std::string frame_uri() {
        const auto main_frame =
            glib::ObjectPtr<WebKitFrame>::adopt(static_cast<WebKitFrame*>(g_weak_ref_get(&frame)));
        if (!main_frame) return {};
        const char* uri = webkit_frame_get_uri(main_frame.get());
        return uri ? uri : "";
    }
};

struct Extension {
    WebKitWebExtension* extension = nullptr;
    std::string frontend;
    std::map<guint64, std::unique_ptr<PageDocument>> pages;
    // The bytes of call text that each page has sent and not yet had answered, by page id.
    std::map<guint64, std::size_t> in_flight;
};

Extension& state() {
    static Extension extension;
    return extension;
}

// Who made a call: the page and the token of the document whose entry point it used.
struct Caller {
    guint64 page_id;
    std::string token;
};

// A call on its way to the view; holds the page's resolve and reject functions, and counts its
// text among the page's calls in flight until it is answered.
struct PendingCall {
    Value resolve;
    Value reject;
    guint64 page_id;
    std::size_t bytes;
    PendingCall(JSCValue* resolve_fn, JSCValue* reject_fn, guint64 page, std::size_t size)
        : resolve(Value::retain(resolve_fn)), reject(Value::retain(reject_fn)), page_id(page),
          bytes(size) {
        state().in_flight[page_id] += bytes;
    }
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;
    ~PendingCall() {
        auto& in_flight = state().in_flight;
        const auto it = in_flight.find(page_id);
        if (it == in_flight.end()) return;
        it->second -= std::min(it->second, bytes);
        if (it->second == 0) in_flight.erase(it);
    }
};

void call_with(JSCValue* function, JSCValue* argument) noexcept {
    if (!jsc_value_is_function(function)) return;
    const auto result =
        Value::adopt(jsc_value_function_call(function, JSC_TYPE_VALUE, argument, G_TYPE_NONE));
    if (JSCContext* context = jsc_value_get_context(function)) jsc_context_clear_exception(context);
}

void settle_with_error(JSCValue* reject, const char* text) noexcept {
    const auto value = Value::adopt(jsc_value_new_string(jsc_value_get_context(reject), text));
    call_with(reject, value.get());
}

// Whether the page's main frame still shows the document with that token, at an address of the
// frontend's origin.
// Its address, or nothing.
std::optional<std::string> current_local_document(guint64 page_id, const std::string& token) {
    auto& ext = state();
    const auto it = ext.pages.find(page_id);
    if (it == ext.pages.end() || !it->second->local || it->second->token != token) return {};
    std::string uri = it->second->frame_uri();
    if (!shell::is_local_page(uri, ext.frontend)) return {};
    return uri;
}

void on_answer(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
    glib::ErrorOut error;
    const auto answer = glib::ObjectPtr<WebKitUserMessage>::adopt(
        webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, error.out()));
    if (!answer) {
        settle_with_error(call->reject.get(),
                          glib::to_error(error.get(), "the call got no answer").message.c_str());
        return;
    }
    const char* name = webkit_user_message_get_name(answer.get());
    GVariant* parameters = webkit_user_message_get_parameters(answer.get());
    const char* text = parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)
                           ? g_variant_get_string(parameters, nullptr)
                           : nullptr;
    if (text && g_strcmp0(name, shell::kAnswerOk) == 0) {
        JSCContext* context = jsc_value_get_context(call->resolve.get());
        auto value = Value::adopt(jsc_value_new_from_json(context, text));
        jsc_context_clear_exception(context);
        if (!value) value = Value::adopt(jsc_value_new_null(context));
        call_with(call->resolve.get(), value.get());
    } else {
        settle_with_error(call->reject.get(), text ? text : "the answer could not be read");
    }
}

// The native post(text, resolve, reject) of one document's script.
void post(const char* text, JSCValue* resolve, JSCValue* reject, gpointer data) noexcept {
    if (!resolve || !reject || !jsc_value_is_function(resolve) || !jsc_value_is_function(reject))
        return;
    try {
        const auto* caller = static_cast<const Caller*>(data);
        // A document that is no longer the one shown (a page kept its entry point somewhere, or
        // the frame moved on) calls nothing.
        const auto uri = current_local_document(caller->page_id, caller->token);
        WebKitWebPage* page = webkit_web_extension_get_page(state().extension, caller->page_id);
        if (!uri || !page) {
            settle_with_error(reject, "the call was not made by the page shown in the window");
            return;
        }
        // The entry point sends JSON text; anything that is not UTF-8 cannot travel as a string.
        if (!text || !g_utf8_validate(text, -1, nullptr)) {
            settle_with_error(reject, "the message could not be read");
            return;
        }
        // Calls over the size ceiling, and calls past what the page may have in flight, are
        // refused here: the view never receives, copies or parses them.
        const std::size_t bytes = std::strlen(text);
        const auto in_flight = state().in_flight.find(caller->page_id);
        if (const std::string* refusal = shell::call_size_refusal(
                bytes, in_flight == state().in_flight.end() ? 0 : in_flight->second)) {
            settle_with_error(reject, refusal->c_str());
            return;
        }
        WebKitUserMessage* message = webkit_user_message_new(
            shell::kCallMessage,
            g_variant_new("(sss)", caller->token.c_str(), uri->c_str(), text));
        webkit_web_page_send_message_to_view(page, message, nullptr, on_answer,
                                             new PendingCall(resolve, reject, caller->page_id,
                                                             bytes));
    } catch (...) {
        settle_with_error(reject, "the call failed");
    }
}

// Makes the document with the caller's token the page's current one, with its dispatcher (a
// reference the slot keeps), and announces its token to the view.
void make_current(WebKitWebPage* page, WebKitFrame* frame, const Caller& caller, const char* uri,
                  Value dispatch) {
    auto slot = std::make_unique<PageDocument>(frame);
    slot->token = caller.token;
    slot->local = true;
    slot->dispatch = std::move(dispatch);
    state().pages[caller.page_id] = std::move(slot);
    webkit_web_page_send_message_to_view(
        page,
        webkit_user_message_new(shell::kDocumentMessage,
                                g_variant_new("(ss)", caller.token.c_str(), uri)),
        nullptr, nullptr, nullptr);
}

// The native shown(dispatch) of one document's script: the document was brought back from the
// page cache and is the one shown again, if its address is still of the frontend's origin.
void shown(JSCValue* dispatch, gpointer data) noexcept {
    try {
        const auto* caller = static_cast<const Caller*>(data);
        WebKitWebPage* page = webkit_web_extension_get_page(state().extension, caller->page_id);
        if (!page || !dispatch || !jsc_value_is_function(dispatch)) return;
        const auto it = state().pages.find(caller->page_id);
        if (it == state().pages.end()) return;
        const auto frame = glib::ObjectPtr<WebKitFrame>::adopt(
            static_cast<WebKitFrame*>(g_weak_ref_get(&it->second->frame)));
        if (!frame) return;
        const char* uri = webkit_frame_get_uri(frame.get());
        if (uri && shell::is_local_page(uri, state().frontend))
            make_current(page, frame.get(), *caller, uri, Value::retain(dispatch));
    } catch (...) {
    }
}

// A new document in a frame: the main frame's documents of the frontend's origin get the entry
// point; every other document leaves the page without one.
void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) noexcept {
    if (!webkit_frame_is_main_frame(frame)) return;
    try {
        auto& ext = state();
        const guint64 page_id = webkit_web_page_get_id(page);
        // The previous document's token is void from here on.
        ext.pages[page_id] = std::make_unique<PageDocument>(frame);
        const char* uri = webkit_frame_get_uri(frame);
        if (!uri || !shell::is_local_page(uri, ext.frontend)) return;
        auto token = shell::make_channel_key();
        if (!token) return;  // no token, no entry point
        const Caller caller{page_id, *token};

        const auto owned_context = glib::ObjectPtr<JSCContext>::adopt(
            webkit_frame_get_js_context_for_script_world(frame, world));
        JSCContext* context = owned_context.get();
        const auto free_caller = [](gpointer data) { delete static_cast<Caller*>(data); };
        const auto native_post = Value::adopt(jsc_value_new_function(
            context, nullptr, G_CALLBACK(post), new Caller(caller), free_caller, G_TYPE_NONE, 3,
            G_TYPE_STRING, JSC_TYPE_VALUE, JSC_TYPE_VALUE));
        const auto native_shown = Value::adopt(
            jsc_value_new_function(context, nullptr, G_CALLBACK(shown), new Caller(caller),
                                   free_caller, G_TYPE_NONE, 1, JSC_TYPE_VALUE));
        const std::string source = shell::channel_script();
        const auto setup = Value::adopt(jsc_context_evaluate_with_source_uri(
            context, source.c_str(), static_cast<gssize>(source.size()), "rururav-channel", 1));
        auto dispatch = Value::adopt(
            setup && jsc_value_is_function(setup.get())
                ? jsc_value_function_call(setup.get(), JSC_TYPE_VALUE, native_post.get(),
                                          JSC_TYPE_VALUE, native_shown.get(), G_TYPE_NONE)
                : nullptr);
        if (JSCException* exception = jsc_context_get_exception(context)) {
            std::fprintf(stderr, "the command channel could not be set up in %s: %s\n", uri,
                         jsc_exception_get_message(exception));
            jsc_context_clear_exception(context);
        }
        if (dispatch && jsc_value_is_function(dispatch.get()))
            make_current(page, frame, caller, uri, std::move(dispatch));
    } catch (...) {
    }
}

// An event from the view for a callback of the document with the given token.
gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) noexcept {
    if (g_strcmp0(webkit_user_message_get_name(message), shell::kEventMessage) != 0) return FALSE;
    try {
        GVariant* parameters = webkit_user_message_get_parameters(message);
        if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sxs)"))) return TRUE;
        const char* token = nullptr;
        gint64 handler = 0;
        const char* event = nullptr;
        g_variant_get(parameters, "(&sx&s)", &token, &handler, &event);
        const guint64 page_id = webkit_web_page_get_id(page);
        if (!current_local_document(page_id, token)) return TRUE;
        JSCValue* dispatch = state().pages[page_id]->dispatch.get();
        JSCContext* context = jsc_value_get_context(dispatch);
        const auto id = Value::adopt(jsc_value_new_number(context, static_cast<double>(handler)));
        const auto payload = Value::adopt(jsc_value_new_from_json(context, event));
        jsc_context_clear_exception(context);
        if (payload) {
            const auto result = Value::adopt(jsc_value_function_call(
                dispatch, JSC_TYPE_VALUE, id.get(), JSC_TYPE_VALUE, payload.get(), G_TYPE_NONE));
            jsc_context_clear_exception(context);
        }
    } catch (...) {
    }
    return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) noexcept {
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
    // The page's slot goes with the page.
    g_object_weak_ref(
        G_OBJECT(page),
        [](gpointer id, GObject*) {
            const auto page_id = static_cast<guint64>(reinterpret_cast<guintptr>(id));
            state().pages.erase(page_id);
            state().in_flight.erase(page_id);
        },
        reinterpret_cast<gpointer>(static_cast<guintptr>(webkit_web_page_get_id(page))));
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* data) {
    // An extension of another build, or one loaded without the view's data, sets nothing up: the
    // pages then get no entry point.
    auto* variant = const_cast<GVariant*>(data);
    if (!variant || !g_variant_is_of_type(variant, G_VARIANT_TYPE(shell::kExtensionDataType)))
        return;
    const char* frontend = nullptr;
    const char* version = nullptr;
    g_variant_get(variant, "(&s&s)", &frontend, &version);
    if (g_strcmp0(version, RURURAV_VERSION_TEXT) != 0) {
        std::fprintf(stderr,
                     "the command channel's extension (version %s) does not belong to "
                     "this application (version %s)\n",
                     RURURAV_VERSION_TEXT, version);
        return;
    }
    state().extension = extension;
    state().frontend = frontend;
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(on_window_object_cleared), nullptr);
}
