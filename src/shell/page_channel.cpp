#include "shell/page_channel.hpp"

#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/channel.hpp"
#include "base/stderr_line.hpp"
#include "base/task_runtime.hpp"
#include "base/unique_fd.hpp"
#include "base/user_dirs.hpp"
#include "glib/main_loop.hpp"
#include "shell/app_core.hpp"
#include "shell/channel_message.hpp"
#include "shell/grant_check.hpp"
#include "shell/page_channel_state.hpp"
#include "shell/page_host.hpp"
#include "shell/unpacked_section.hpp"

namespace rururav::shell {

using nlohmann::json;

namespace {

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

// Sends name with text as the message's answer.
void send_reply(WebKitUserMessage* message, const char* name, const std::string& text) noexcept {
    webkit_user_message_send_reply(
        message, webkit_user_message_new(name, g_variant_new_string(text.c_str())));
}

// The answer of a call that the table runs: keeps the message alive for a handler that answers
// later. The table gives it exactly one answer, on the main thread.
command::Reply answer_to(WebKitUserMessage* message) {
    return [message = glib::ObjectPtr<WebKitUserMessage>::retain(message)](
               const Result<json>& result) noexcept {
        try {
            if (result)
                send_reply(message.get(), kAnswerOk,
                           result->dump(-1, ' ', true, json::error_handler_t::replace));
            else
                send_reply(message.get(), kAnswerError, page_text(result.error().message));
        } catch (...) {
            send_reply(message.get(), kAnswerError, "the answer failed");
        }
    };
}

// The refusal of a call that does not come from the document the view shows now: committed (no
// other page is loading) and announced by the extension as a document of the frontend's origin.
constexpr const char* kNotThePageShown = "the call was not made by the page shown in the window";

// Carries out a decoded call of the document the view shows now.
void carry_out(PageChannel* channel, WebKitUserMessage* message, Result<ChannelRequest> request,
               const char* uri) {
    if (!request) {
        send_reply(message, kAnswerError, page_text(request.error().message));
        return;
    }
    auto core = channel->core.lock();
    if (!core || !core->find_window(channel->label)) {
        send_reply(message, kAnswerError, "the window is gone");
        return;
    }
    // Decided on the address of the document that made the call, not on the view's.
    const auto decision = decide_call(request->command, uri, channel->label, core->context);
    if (decision.verdict != GrantVerdict::Allowed) {
        send_reply(message, kAnswerError, page_text(decision.message));
        return;
    }
    core->commands.run(request->command,
                       command::Call{std::move(request->args),
                                     std::make_shared<PageHost>(core, channel->label)},
                       answer_to(message));
}

// The nice value of the thread that decodes long calls.
constexpr int kDecoderNice = 10;

// Whether a call with this token comes from the document the view shows now.
bool from_page_shown(const PageChannel& channel, const char* token) {
    return !channel.loading && keys_equal(token, channel.document);
}

// A long call on its way through a worker thread: the message (which owns the texts) stays
// referenced until the call is answered on the main thread.
struct LongCall {
    glib::ObjectPtr<WebKitUserMessage> message;
    std::weak_ptr<AppCore> core;
    std::string label;
    const char* token = nullptr;
    const char* uri = nullptr;
    std::string_view text;  // in the message, or
    UniqueFd file;          // a file that holds the text
    Result<ChannelRequest> request = fail("the call was not decoded");
};

// A long call of the channel's page, keeping the message (and with it the token and address
// that point into it) until it is answered.
std::shared_ptr<LongCall> long_call(const PageChannel& channel, WebKitUserMessage* message,
                                    const char* token, const char* uri) {
    auto call = std::make_shared<LongCall>();
    call->message = glib::ObjectPtr<WebKitUserMessage>::retain(message);
    call->core = channel.core;
    call->label = channel.label;
    call->token = token;
    call->uri = uri;
    return call;
}

// The text of a call that came as a file: a regular file of at most kMaxCallText bytes, read from
// its start whatever its offset.
Result<std::string> read_call_file(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
        return fail("the message could not be read");
    if (static_cast<std::uint64_t>(st.st_size) > kMaxCallText) return fail(call_too_large_text());
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        const auto n = ::pread(fd, text.data() + filled, text.size() - filled,
                               static_cast<off_t>(filled));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        filled += static_cast<std::size_t>(n);
    }
    text.resize(filled);
    return text;
}

// Back on the main thread with a long call's decoded text: the window and the document that made
// the call may have gone in the meantime.
void finish_long_call(const std::shared_ptr<LongCall>& call) {
    WebKitUserMessage* message = call->message.get();
    const auto core = call->core.lock();
    WindowState* state = core ? core->find_window(call->label) : nullptr;
    PageChannel* channel = state ? channel_of(*state) : nullptr;
    if (!channel) {
        send_reply(message, kAnswerError, "the window is gone");
        return;
    }
    if (!from_page_shown(*channel, call->token)) {
        send_reply(message, kAnswerError, kNotThePageShown);
        return;
    }
    carry_out(channel, message, std::move(call->request), call->uri);
}

void decode_long_call(std::shared_ptr<LongCall> call) {
    try {
        if (call->file) {
            auto text = read_call_file(call->file.get());
            call->file.reset();
            call->request = text ? decode_request(*text) : fail(text.error());
        } else {
            call->request = decode_request(call->text);
        }
    } catch (const std::exception& e) {
        call->request = fail(std::string("the message could not be decoded: ") + e.what());
    }
    // The decoder keeps no reference: the message is released on the main thread only.
    glib::post([call = std::move(call)] { finish_long_call(call); });
}

// The long calls waiting to be decoded. One worker decodes them in turn, at a lower priority than
// the main thread's, so that however many long calls come in, the main loop keeps its share of
// the processor and decoding takes at most one core.
Channel<std::shared_ptr<LongCall>>& long_calls() {
    static auto* const queue = [] {
        auto* made = new Channel<std::shared_ptr<LongCall>>;
        const auto decoder = [made] {
            (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kDecoderNice);
            while (auto call = made->pop()) decode_long_call(std::move(*call));
        };
        try {
            TaskRuntime::shared().spawn("call-decoder", decoder);
        } catch (const std::system_error&) {
            // No new worker now: the decoder starts once one is free.
        }
        return made;
    }();
    return *queue;
}

void on_call(PageChannel* channel, WebKitUserMessage* message) {
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) {
        send_reply(message, kAnswerError, "the message could not be read");
        return;
    }
    // The token and the address are short and read as strings. The call's text is taken as the
    // bytes the message holds, unchecked: decoding checks it (UTF-8, no NUL byte), on a worker
    // thread when it is long, so the main thread never walks a long text. The children share the
    // parameters' bytes, which the message keeps.
    GVariant* values[3];
    for (gsize i = 0; i < 3; ++i) values[i] = g_variant_get_child_value(parameters, i);
    const char* token = g_variant_get_string(values[0], nullptr);
    const char* uri = g_variant_get_string(values[1], nullptr);
    const auto* text = static_cast<const char*>(g_variant_get_data(values[2]));
    const gsize stored = g_variant_get_size(values[2]);  // with the closing NUL
    for (GVariant* value : values) g_variant_unref(value);
    if (!text || stored == 0 || text[stored - 1] != '\0') {
        send_reply(message, kAnswerError, "the message could not be read");
        return;
    }
    const gsize size = stored - 1;
    if (!from_page_shown(*channel, token)) {
        send_reply(message, kAnswerError, kNotThePageShown);
        return;
    }
    // The extension refuses longer calls before sending them; one that comes anyway is not read.
    if (size > kMaxCallText) {
        send_reply(message, kAnswerError, call_too_large_text());
        return;
    }
    if (size <= kMaxCallTextOnMainThread) {
        carry_out(channel, message, decode_request(std::string_view(text, size)), uri);
        return;
    }
    // A long text is parsed on a worker thread; the main loop goes on meanwhile.
    auto call = long_call(*channel, message, token, uri);
    call->text = std::string_view(text, size);
    long_calls().push(std::move(call));
}

// A long call, whose text comes in a file that goes with the message: the main thread neither
// copies nor reads it; the decoder does.
void on_long_call(PageChannel* channel, WebKitUserMessage* message) {
    GVariant* parameters = webkit_user_message_get_parameters(message);
    GUnixFDList* files = webkit_user_message_get_fd_list(message);
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)")) || !files ||
        g_unix_fd_list_get_length(files) != 1) {
        send_reply(message, kAnswerError, "the message could not be read");
        return;
    }
    const char* token = nullptr;
    const char* uri = nullptr;
    g_variant_get(parameters, "(&s&s)", &token, &uri);
    if (!from_page_shown(*channel, token)) {
        send_reply(message, kAnswerError, kNotThePageShown);
        return;
    }
    UniqueFd file(g_unix_fd_list_get(files, 0, nullptr));  // a duplicate of its own
    if (!file) {
        send_reply(message, kAnswerError, "the message could not be read");
        return;
    }
    auto call = long_call(*channel, message, token, uri);
    call->file = std::move(file);
    long_calls().push(std::move(call));
}

gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) noexcept {
    auto* channel = static_cast<PageChannel*>(data);
    const char* name = webkit_user_message_get_name(message);
    try {
        if (g_strcmp0(name, kCallMessage) == 0) {
            on_call(channel, message);
            return TRUE;
        }
        if (g_strcmp0(name, kLongCallMessage) == 0) {
            on_long_call(channel, message);
            return TRUE;
        }
        if (g_strcmp0(name, kDocumentMessage) == 0) {
            // The token of the document now shown. The extension announces only documents of the
            // frontend's origin; the address is checked here once more.
            GVariant* parameters = webkit_user_message_get_parameters(message);
            if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)"))) {
                const char* token = nullptr;
                const char* uri = nullptr;
                g_variant_get(parameters, "(&s&s)", &token, &uri);
                if (auto core = channel->core.lock();
                    core && is_local_page(uri, core->context.frontend_location))
                    channel->document = token;
            }
            return TRUE;
        }
    } catch (...) {
        if (g_strcmp0(name, kCallMessage) == 0 || g_strcmp0(name, kLongCallMessage) == 0)
            send_reply(message, kAnswerError, "the call failed");
        return TRUE;
    }
    return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept {
    auto* channel = static_cast<PageChannel*>(data);
    switch (event) {
        case WEBKIT_LOAD_STARTED:
        case WEBKIT_LOAD_REDIRECTED:
            // Until the next page is committed (or the load ends without one), no call is carried
            // out: neither the leaving page's nor one that claims to be the next.
            channel->loading = true;
            return;
        case WEBKIT_LOAD_FINISHED:
            channel->loading = false;
            return;
        case WEBKIT_LOAD_COMMITTED:
            break;
    }
    // A new document: its calls count once the extension has announced it. Listeners and
    // resources belong to the page that made them.
    channel->loading = false;
    channel->document.clear();
    channel->listeners.clear();
    channel->resources.clear();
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

}  // namespace

namespace {

std::optional<UnpackedSection>& channel_extension_files() {
    static std::optional<UnpackedSection> files;
    return files;
}

}  // namespace

void prepare_channel_extension(const std::string& frontend_location) {
    static bool prepared = false;
    if (prepared) return;
    prepared = true;
    // /proc/self/exe is the very file this process was started from, so the extension always
    // belongs to the running program, even when a newer one has taken its path since. It goes
    // under the user's runtime directory (private to the user, cleared at log-out), or the cache
    // directory when that one does not allow loading code.
    // (A directory that cannot be worked out is an empty candidate, which is passed over.)
    const auto runtime = user_runtime_directory();
    const auto cache = user_cache_directory();
    const auto parent = first_executable_directory(
        {runtime ? *runtime : std::filesystem::path(),
         cache ? *cache / "rururav-bridge" : std::filesystem::path()});
    if (parent.empty()) {
        stderr_line(stderr_tag::kNone,
                    "the command channel is not available: no directory to put its extension in");
        return;
    }
    auto unpacked = unpack_section("/proc/self/exe", kChannelExtensionSection, parent,
                                   kChannelExtensionDirectoryPrefix, kChannelExtensionModule);
    if (!unpacked) {
        stderr_line(stderr_tag::kNone,
                    "the command channel is not available: " + unpacked.error().message);
        return;
    }
    const std::string directory = unpacked->directory().string();
    channel_extension_files() = std::move(*unpacked);
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_set_web_extensions_directory(context, directory.c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(
        context,
        g_variant_new(kExtensionDataType, frontend_location.c_str(), RURURAV_VERSION_TEXT));
}

void remove_channel_extension() noexcept { channel_extension_files().reset(); }

void attach_channel(std::weak_ptr<AppCore> core, WindowState& state) {
    auto* channel = new PageChannel;
    channel->core = std::move(core);
    channel->label = state.config.label;
    channel->view = glib::ObjectPtr<WebKitWebView>::retain(state.webview);
    g_object_set_data_full(G_OBJECT(state.window), PageChannel::kKey, channel,
                           [](gpointer data) { delete static_cast<PageChannel*>(data); });

    using glib::SignalConnection;
    WebKitWebView* view = channel->view.get();
    channel->load_handler =
        SignalConnection::connect(view, "load-changed", G_CALLBACK(on_load_changed), channel);
    channel->policy_handler =
        SignalConnection::connect(view, "decide-policy", G_CALLBACK(on_decide_policy), channel);
    channel->message_handler = SignalConnection::connect(view, "user-message-received",
                                                         G_CALLBACK(on_user_message), channel);
    connect_window_events(*channel, state);
}

Result<std::uint64_t> add_listener(WindowState& state, const std::string& event,
                                   std::int64_t handler) {
    PageChannel* channel = channel_of(state);
    if (!channel) return fail("the window has no command channel");
    // A page that registers without bound is refused rather than allowed to grow the table.
    if (channel->listeners.size() >= 4096) return fail("too many event listeners");
    const auto id = channel->next_listener++;
    channel->listeners.emplace(id, Listener{event, handler});
    return id;
}

bool remove_listener(WindowState& state, std::string_view event, std::uint64_t id) {
    PageChannel* channel = channel_of(state);
    if (!channel) return false;
    const auto it = channel->listeners.find(id);
    if (it == channel->listeners.end() || it->second.event != event) return false;
    channel->listeners.erase(it);
    return true;
}

Result<std::uint32_t> add_resource(WindowState& state, std::shared_ptr<Resource> resource) {
    PageChannel* channel = channel_of(state);
    if (!channel) return fail("the window has no command channel");
    return channel->resources.add(std::move(resource));
}

std::shared_ptr<Resource> find_resource(WindowState& state, std::uint32_t id) {
    PageChannel* channel = channel_of(state);
    return channel ? channel->resources.find(id) : nullptr;
}

std::vector<std::pair<std::uint32_t, std::shared_ptr<Resource>>> page_resources(
    WindowState& state) {
    PageChannel* channel = channel_of(state);
    if (!channel) return {};
    return channel->resources.all();
}

bool close_resource(WindowState& state, std::uint32_t id) {
    PageChannel* channel = channel_of(state);
    return channel && channel->resources.close(id);
}

void deliver_event(WindowState& state, const std::string& event, const json& payload) {
    PageChannel* channel = channel_of(state);
    if (!channel || channel->document.empty()) return;
    for (const auto& [id, listener] : channel->listeners) {
        if (listener.event != event) continue;
        const json message{{"event", event}, {"id", id}, {"payload", payload}};
        // The extension hands it to the document with this token only, so an event never reaches
        // a page that replaced the listening one in the meantime.
        const std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
        webkit_web_view_send_message_to_page(
            channel->view.get(),
            webkit_user_message_new(
                kEventMessage, g_variant_new("(sxs)", channel->document.c_str(),
                                             static_cast<gint64>(listener.handler), text.c_str())),
            nullptr, nullptr, nullptr);
    }
}

}  // namespace rururav::shell
