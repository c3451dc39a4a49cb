// The web-process side of the command channel, loaded by the web engine into each of its web
// processes. Here the calling document is known: the entry point goes only into the main frame's
// documents whose address has exactly the frontend's scheme, host and port, and every call carries
// the token of the document that made it, so the view can refuse calls of any document but the one
// it shows. Everything runs on the web process's main thread.

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/stderr_line.hpp"
#include "base/unique_fd.hpp"
#include "glib/error.hpp"
#include "glib/object_ptr.hpp"
#include "shell/channel_message.hpp"
#include "shell/grant_check.hpp"

namespace {

namespace shell = rururav::shell;
namespace glib = rururav::glib;
using rururav::stderr_line;
using rururav::UniqueFd;
namespace stderr_tag = rururav::stderr_tag;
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

// A call on its way to the view; holds the page's resolve and reject functions.
struct PendingCall {
    Value resolve;
    Value reject;
    guint64 page_id;
    std::size_t bytes;  // of its text
    PendingCall(JSCValue* resolve_fn, JSCValue* reject_fn, guint64 page, std::size_t size)
        : resolve(Value::retain(resolve_fn)), reject(Value::retain(reject_fn)), page_id(page),
          bytes(size) {}
};

// A call that waits for earlier calls of its page to be answered before it goes to the view.
struct WaitingCall {
    std::string token;  // of the document that made it
    std::string uri;
    std::string text;
    std::unique_ptr<PendingCall> call;
};

// The unanswered calls of one page: those sent to the view, and those waiting, in order.
struct PageCalls {
    shell::CallsInFlight sent;
    std::size_t waiting_bytes = 0;
    std::deque<WaitingCall> waiting;
};

struct Extension {
    WebKitWebExtension* extension = nullptr;
    std::string frontend;
    std::map<guint64, std::unique_ptr<PageDocument>> pages;
    // The unanswered calls of each page, by page id.
    std::map<guint64, PageCalls> calls;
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

void send_waiting_calls(guint64 page_id) noexcept;

// Sends a call to the view, counting its text among the page's calls in flight.
void send_call(WebKitWebPage* page, const std::string& token, const std::string& uri,
               const char* text, std::unique_ptr<PendingCall> call);

// The answer of a call: it is settled, its text no longer counts as in flight, and calls of the
// page that waited for room go.
void settle_answer(GObject* source, GAsyncResult* result, PendingCall& call) noexcept;

void on_answer(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
    if (const auto it = state().calls.find(call->page_id); it != state().calls.end())
        it->second.sent.remove(call->bytes);
    settle_answer(source, result, *call);
    send_waiting_calls(call->page_id);
}

void settle_answer(GObject* source, GAsyncResult* result, PendingCall& call) noexcept {
    glib::ErrorOut error;
    const auto answer = glib::ObjectPtr<WebKitUserMessage>::adopt(
        webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, error.out()));
    if (!answer) {
        settle_with_error(call.reject.get(),
                          glib::to_error(error.get(), "the call got no answer").message.c_str());
        return;
    }
    const char* name = webkit_user_message_get_name(answer.get());
    GVariant* parameters = webkit_user_message_get_parameters(answer.get());
    const char* text = parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)
                           ? g_variant_get_string(parameters, nullptr)
                           : nullptr;
    if (text && g_strcmp0(name, shell::kAnswerOk) == 0) {
        JSCContext* context = jsc_value_get_context(call.resolve.get());
        auto value = Value::adopt(jsc_value_new_from_json(context, text));
        jsc_context_clear_exception(context);
        if (!value) value = Value::adopt(jsc_value_new_null(context));
        call_with(call.resolve.get(), value.get());
    } else {
        settle_with_error(call.reject.get(), text ? text : "the answer could not be read");
    }
}

// A long call's text in a new memory file, sealed so that it cannot change once handed over.
glib::ObjectPtr<GUnixFDList> call_file(const char* text, std::size_t bytes) {
    UniqueFd file(::memfd_create("rururav-call", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!file) return {};
    std::size_t written = 0;
    while (written < bytes) {
        const auto n = ::write(file.get(), text + written, bytes - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        written += static_cast<std::size_t>(n);
    }
    constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
    if (::fcntl(file.get(), F_ADD_SEALS, kSeals) != 0) return {};
    auto files = glib::ObjectPtr<GUnixFDList>::adopt(g_unix_fd_list_new());
    if (g_unix_fd_list_append(files.get(), file.get(), nullptr) < 0) return {};
    return files;
}

// The message of a call. A long text goes in a memory file beside the message, which the view
// reads on a worker thread: its main thread copies only what a short message holds.
glib::ObjectPtr<WebKitUserMessage> call_message(const std::string& token, const std::string& uri,
                                                const char* text, std::size_t bytes) {
    if (bytes > shell::kMaxCallTextOnMainThread)
        if (auto files = call_file(text, bytes))
            return glib::ObjectPtr<WebKitUserMessage>::adopt_sink(
                webkit_user_message_new_with_fd_list(
                    shell::kLongCallMessage, g_variant_new("(ss)", token.c_str(), uri.c_str()),
                    files.get()));
    return glib::ObjectPtr<WebKitUserMessage>::adopt_sink(webkit_user_message_new(
        shell::kCallMessage, g_variant_new("(sss)", token.c_str(), uri.c_str(), text)));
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
        // Calls over the size ceiling, and calls past what the page may hold unanswered, are
        // refused here: the view never receives, copies or parses them.
        const std::size_t bytes = std::strlen(text);
        PageCalls& calls = state().calls[caller->page_id];
        if (const std::string* refusal =
                shell::call_size_refusal(bytes, calls.sent.text_bytes + calls.waiting_bytes)) {
            settle_with_error(reject, refusal->c_str());
            return;
        }
        auto call = std::make_unique<PendingCall>(resolve, reject, caller->page_id, bytes);
        // Calls go in the order they were made: behind those that wait, or at once when the
        // calls in flight leave room.
        if (calls.waiting.empty() && shell::call_fits_in_flight(bytes, calls.sent)) {
            send_call(page, caller->token, *uri, text, std::move(call));
            return;
        }
        calls.waiting_bytes += bytes;
        calls.waiting.push_back(
            WaitingCall{caller->token, std::move(*uri), std::string(text, bytes), std::move(call)});
    } catch (...) {
        settle_with_error(reject, "the call failed");
    }
}

void send_call(WebKitWebPage* page, const std::string& token, const std::string& uri,
               const char* text, std::unique_ptr<PendingCall> call) {
    const auto message = call_message(token, uri, text, call->bytes);
    state().calls[call->page_id].sent.add(call->bytes);
    webkit_web_page_send_message_to_view(page, message.get(), nullptr, on_answer,
                                         call.release());
}

// Sends the page's waiting calls, in order, while the calls in flight leave room. A call whose
// document is no longer the one shown is refused instead. Settling a call runs the page's
// script, which may make further calls: the page's entry is looked up afresh for every call.
void send_waiting_calls(guint64 page_id) noexcept {
    for (;;) {
        try {
            const auto it = state().calls.find(page_id);
            if (it == state().calls.end() || it->second.waiting.empty()) return;
            PageCalls& calls = it->second;
            if (!shell::call_fits_in_flight(calls.waiting.front().call->bytes, calls.sent)) return;
            WaitingCall next = std::move(calls.waiting.front());
            calls.waiting.pop_front();
            calls.waiting_bytes -= std::min(calls.waiting_bytes, next.call->bytes);
            WebKitWebPage* page = webkit_web_extension_get_page(state().extension, page_id);
            if (!page || !current_local_document(page_id, next.token)) {
                settle_with_error(next.call->reject.get(),
                                  "the call was not made by the page shown in the window");
                continue;
            }
            send_call(page, next.token, next.uri, next.text.c_str(), std::move(next.call));
        } catch (...) {
            return;
        }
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
            const char* what = jsc_exception_get_message(exception);
            stderr_line(stderr_tag::kNone,
                        std::string("the command channel could not be set up in ") + uri + ": " +
                            (what ? what : "(null)"));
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
            // Taken out of the table before its calls go, so nothing they release looks into it.
            auto calls = state().calls.extract(page_id);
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
        stderr_line(stderr_tag::kNone, std::string("the command channel's extension (version ") +
                                           RURURAV_VERSION_TEXT +
                                           ") does not belong to this application (version " +
                                           (version ? version : "(null)") + ")");
        return;
    }
    state().extension = extension;
    state().frontend = frontend;
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(on_window_object_cleared), nullptr);
}
