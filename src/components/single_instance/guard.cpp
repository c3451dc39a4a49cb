#include "components/single_instance/guard.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include "base/named_thread.hpp"
#include "base/scope_exit.hpp"
#include "base/own_process.hpp"
#include "base/stderr_line.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "base/working_directory.hpp"
#include "components/single_instance/names.hpp"
#include "glib/dbus.hpp"
#include "glib/error.hpp"
#include "glib/object_ptr.hpp"

namespace rururav::single_instance {

namespace {

using glib::CharPtr;
using glib::ErrorOut;
using glib::MainContextPtr;
using glib::NodeInfoPtr;
using glib::ObjectPtr;
using glib::VariantPtr;

constexpr const char* kBusService = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kBusInterface = "org.freedesktop.DBus";

// Replies of RequestName.
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kExists = 3;
constexpr guint32 kAlreadyOwner = 4;

std::string error_text(const GError* error) {
    return glib::to_error(error).message;
}

// A well-known name (not a unique ":1.x" one) whose object path is valid as well.
bool usable_names(const std::string& bus_name, const std::string& object_path) noexcept {
    return g_dbus_is_name(bus_name.c_str()) && !g_dbus_is_unique_name(bus_name.c_str()) &&
           g_variant_is_object_path(object_path.c_str());
}

}  // namespace

struct Guard::Impl {
    std::string bus_name;
    std::string object_path;
    Callback callback;
    // The bus worker's own main context: the object was registered with it as the thread-default
    // context, so GDBus dispatches every method call into it, and only the worker iterates it.
    MainContextPtr context;
    ObjectPtr<GDBusConnection> connection;
    NodeInfoPtr node_info;
    guint registration = 0;
    // The bus worker, "instance-bus": dispatches the calls to the object. Joined first when the
    // guard goes.
    NamedThread worker;
    std::atomic<bool> stopping{false};
    std::atomic<bool> released{false};

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    ~Impl() {
        // The worker finishes the call in progress (its reply is sent) before it sees the flag;
        // calls still queued in the context are never dispatched, so `this` is not used after.
        if (worker.joinable()) {
            stopping.store(true);
            g_main_context_wakeup(context.get());
            worker.join();
        }
        if (registration != 0) g_dbus_connection_unregister_object(connection.get(), registration);
        if (connection) {
            // Closing takes precedence over queued messages: send the last reply out first.
            g_dbus_connection_flush_sync(connection.get(), nullptr, nullptr);
            g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
        }
    }

    void run_worker() noexcept {
        g_main_context_push_thread_default(context.get());
        while (!stopping.load()) g_main_context_iteration(context.get(), TRUE);
        g_main_context_pop_thread_default(context.get());
    }

    // Runs on the bus worker thread.
    static void on_method_call(GDBusConnection* /*connection*/, const gchar* /*sender*/,
                               const gchar* /*object_path*/, const gchar* /*interface_name*/,
                               const gchar* method_name, GVariant* parameters,
                               GDBusMethodInvocation* invocation, gpointer user_data) noexcept {
        // GDBus answers other interfaces, unknown methods and argument types other than (ass)
        // itself, from the introspection description; this is a second line of defence.
        if (g_strcmp0(method_name, std::string(kMethodName).c_str()) != 0 ||
            !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ass)"))) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                  G_DBUS_ERROR_UNKNOWN_METHOD,
                                                  "No such method or wrong arguments");
            return;
        }
        auto* self = static_cast<Impl*>(user_data);
        try {
            std::vector<std::string> argv;
            VariantPtr list(g_variant_get_child_value(parameters, 0));
            const gsize count = g_variant_n_children(list.get());
            argv.reserve(count);
            for (gsize i = 0; i < count; ++i) {
                VariantPtr item(g_variant_get_child_value(list.get(), i));
                argv.emplace_back(g_variant_get_string(item.get(), nullptr));
            }
            VariantPtr cwd(g_variant_get_child_value(parameters, 1));
            std::string cwd_text = g_variant_get_string(cwd.get(), nullptr);
            if (self->callback) self->callback(std::move(argv), std::move(cwd_text));
        } catch (const std::exception& e) {
            g_dbus_method_invocation_return_dbus_error(invocation,
                                                       "org.freedesktop.DBus.Error.Failed",
                                                       to_valid_utf8(e.what()).c_str());
            return;
        } catch (...) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.Failed", "The callback failed");
            return;
        }
        // An empty reply, sent only now that the callback has returned.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
};

namespace {

const GDBusInterfaceVTable kVTable = {&Guard::Impl::on_method_call, nullptr, nullptr, {}};

}  // namespace

Guard::Guard(std::unique_ptr<Impl> impl) noexcept : m_impl(std::move(impl)) {}

Guard::~Guard() = default;

const std::string& Guard::bus_name() const noexcept { return m_impl->bus_name; }

const std::string& Guard::object_path() const noexcept { return m_impl->object_path; }

ClaimOutcome Guard::claim(std::string identifier, Callback on_second_instance) {
    ClaimOutcome out;
    out.identifier = identifier;
    auto unguarded = [&out](std::string why) {
        out.outcome = Outcome::Unguarded;
        out.error = Error(std::move(why));
        return std::move(out);
    };

    auto impl = std::make_unique<Impl>();
    impl->bus_name = bus_name_for(identifier);
    impl->object_path = object_path_for(impl->bus_name);
    impl->callback = std::move(on_second_instance);
    if (!usable_names(impl->bus_name, impl->object_path)) {
        return unguarded("Not a usable bus name: " + to_valid_utf8(impl->bus_name));
    }

    ErrorOut error;
    CharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!address) return unguarded("No session bus: " + error_text(error.get()));

    impl->node_info.reset(g_dbus_node_info_new_for_xml(introspection_xml().c_str(), error.out()));
    if (!impl->node_info)
        return unguarded("Bad introspection description: " + error_text(error.get()));

    impl->context.reset(g_main_context_new());
    {
        g_main_context_push_thread_default(impl->context.get());
        ScopeExit pop([&impl] { g_main_context_pop_thread_default(impl->context.get()); });

        // A connection of the guard's own, so that the name lives and dies with it and nothing
        // else in the process can close it. A malformed address fails here as well.
        impl->connection = ObjectPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
            address.get(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, error.out()));
        if (!impl->connection)
            return unguarded("Cannot connect to the session bus: " + error_text(error.get()));
        g_dbus_connection_set_exit_on_close(impl->connection.get(), FALSE);

        // Registered before the name is asked for, so a call that follows the grant is served.
        // impl outlives every dispatch: calls are dispatched only by the worker, joined first.
        impl->registration = g_dbus_connection_register_object(
            impl->connection.get(), impl->object_path.c_str(), impl->node_info->interfaces[0],
            &kVTable, impl.get(), nullptr, error.out());
        if (impl->registration == 0)
            return unguarded("Cannot serve the object: " + error_text(error.get()));
    }

    VariantPtr reply(g_dbus_connection_call_sync(
        impl->connection.get(), kBusService, kBusPath, kBusInterface, "RequestName",
        g_variant_new("(su)", impl->bus_name.c_str(), guint32{kRequestNameDoNotQueue}),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
    if (!reply) return unguarded("The bus refused the name: " + error_text(error.get()));

    guint32 code = 0;
    g_variant_get(reply.get(), "(u)", &code);
    if (code == kExists) {
        out.outcome = Outcome::AlreadyOwned;  // impl closes its connection on the way out
        return out;
    }
    if (code != kPrimaryOwner && code != kAlreadyOwner) {
        return unguarded("Unexpected reply to RequestName: " + std::to_string(code));
    }

    auto worker = NamedThread::start(
        "instance-bus", [raw = impl.get()](const std::stop_token&) { raw->run_worker(); });
    if (!worker) {
        // Without a worker no call would be answered: give the name back by closing.
        return unguarded("Cannot start the bus worker: " + worker.error().message);
    }
    impl->worker = std::move(*worker);
    out.outcome = Outcome::Claimed;
    out.guard.reset(new Guard(std::move(impl)));
    return out;
}

void Guard::release() noexcept {
    if (m_impl->released.exchange(true)) return;
    GDBusConnection* connection = m_impl->connection.get();
    VariantPtr reply(g_dbus_connection_call_sync(
        connection, kBusService, kBusPath, kBusInterface, "ReleaseName",
        g_variant_new("(s)", m_impl->bus_name.c_str()), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
}

std::vector<std::string> own_arguments() {
    auto arguments = own_command_line();
    for (auto& argument : arguments) argument = to_valid_utf8(argument);
    return arguments;
}

std::string own_working_directory() {
    // From an AppImage, the directory the user started it from.
    if (auto user = appimage_user_directory(); !user.empty()) {
        std::string text = user.string();
        return is_valid_utf8(text) ? text : std::string();
    }
    std::string buffer(256, '\0');
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) break;
        // A directory that was removed or lies outside the root gives ENOENT: unknown.
        if (errno != ERANGE || buffer.size() >= (std::size_t{1} << 20)) return {};
        buffer.resize(buffer.size() * 2);
    }
    buffer.resize(std::strlen(buffer.c_str()));
    if (!buffer.starts_with('/') || !is_valid_utf8(buffer)) return {};
    return buffer;
}

namespace {

enum class CallOutcome {
    Answered,  // the owner replied
    NoOwner,   // nobody owns the name (only told apart when asked not to start a service)
    BadNames,  // the identifier gives no usable bus name or object path
    NoAnswer,  // the owner did not answer in time (said on standard error)
    BusLost,   // the connection closed during the call
    Failed,    // any other failure: an error from the owner or from the bus
};

// Whether the error says that the connection to the bus is gone.
bool bus_lost(const GError* error) noexcept {
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED) ||
           g_error_matches(error, G_IO_ERROR, G_IO_ERROR_BROKEN_PIPE) ||
           g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED);
}

// Calls ExecuteCallback on the owner of the identifier's bus name with this process's arguments
// and working directory over the given connection, and waits for the reply, at most
// kHandOverTimeout. An owner that does not answer in time is named in one line on standard error.
CallOutcome execute_callback(GDBusConnection* connection, std::string_view identifier,
                             GDBusCallFlags flags) {
    const std::vector<std::string> argv = own_arguments();
    const std::string cwd = own_working_directory();
    const std::string bus_name = bus_name_for(identifier);
    const std::string object_path = object_path_for(bus_name);
    if (!usable_names(bus_name, object_path)) return CallOutcome::BadNames;

    std::vector<const gchar*> items;
    items.reserve(argv.size());
    for (const auto& argument : argv) items.push_back(argument.c_str());
    GVariant* list = g_variant_new_strv(items.data(), static_cast<gssize>(items.size()));
    ErrorOut error;
    VariantPtr reply(g_dbus_connection_call_sync(
        connection, bus_name.c_str(), object_path.c_str(), std::string(kInterfaceName).c_str(),
        std::string(kMethodName).c_str(), g_variant_new("(@ass)", list, cwd.c_str()), nullptr,
        flags, static_cast<int>(kHandOverTimeout.count()), nullptr, error.out()));
    if (reply) return CallOutcome::Answered;
    if (g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        return CallOutcome::NoOwner;
    }
    if (bus_lost(error.get())) return CallOutcome::BusLost;
    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
        g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
        g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT)) {
        stderr_line(
            stderr_tag::kNone,
            "The running instance (" + bus_name + " on the session bus) did not answer within " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(kHandOverTimeout).count()) +
                " s; its window is not brought forward.");
        return CallOutcome::NoAnswer;
    }
    return CallOutcome::Failed;
}

}  // namespace

bool hand_over(std::string_view identifier) noexcept {
    try {
        auto connection =
            ObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
        if (!connection) return true;
        // A bus that goes away during the call must not end this process by a signal.
        g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
        return execute_callback(connection.get(), identifier, G_DBUS_CALL_FLAGS_NONE) !=
               CallOutcome::BusLost;
    } catch (...) {
        // Out of memory while building the call: the hand-over is skipped like a failed call.
        return true;
    }
}

bool hand_over_if_running(std::string_view identifier) noexcept {
    try {
        CharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
        if (!address) return false;
        // A private connection, closed before returning: a first instance goes on without this
        // probe's connection, the bus's shared one keeps its usual settings.
        auto connection = ObjectPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
            address.get(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr));
        if (!connection) return false;
        g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
        ScopeExit close(
            [&connection] { g_dbus_connection_close_sync(connection.get(), nullptr, nullptr); });
        // Without auto-start: a name nobody owns comes back as "no owner"; nothing is started.
        switch (execute_callback(connection.get(), identifier, G_DBUS_CALL_FLAGS_NO_AUTO_START)) {
            case CallOutcome::Answered:
            case CallOutcome::NoAnswer:
            case CallOutcome::Failed:
                return true;
            case CallOutcome::NoOwner:
            case CallOutcome::BadNames:
            case CallOutcome::BusLost:
                return false;
        }
        return false;
    } catch (...) {
        return false;
    }
}

void hand_over_and_exit(std::string_view identifier, const std::function<void()>& cleanup) {
    if (!hand_over(identifier)) return;
    if (cleanup) {
        try {
            cleanup();
        } catch (...) {
            // The later launch ends with status 0 whatever the clean-up met.
        }
    }
    std::exit(0);
}

bool ClaimOutcome::hand_over() const {
    return single_instance::hand_over(identifier);
}

void ClaimOutcome::hand_over_and_exit(const std::function<void()>& cleanup) const {
    single_instance::hand_over_and_exit(identifier, cleanup);
}

}  // namespace rururav::single_instance
