// The guard against a real message bus. The program runs under dbus-run-session, so every case
// shares one private session bus; each case uses identifiers of its own.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "components/single_instance/guard.hpp"
#include "components/single_instance/names.hpp"

namespace si = rururav::single_instance;
using namespace std::chrono_literals;

namespace {

// Exercises the guard over a live session bus, checking who owns the name, what reaches the
// callback and what each caller gets back. A case derives its identifier from its own test name,
// claims it with Guard::claim, and in most cases then calls in through a Client, which has a
// connection of its own. The answer comes back as a CallResult, while a Recorder or a few atomics
// keep what the callback saw. The callback runs on another thread, so that shared state is locked
// or atomic, and it is declared before the claim so that it outlives the guard using it.
std::string test_identifier() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    return std::string("org.rururav.test.") + info->name();
}

// What one call brought back: the printed reply body, or the D-Bus error name.
struct CallResult {
    // Set for any normal return, even one without values, which reads "()". It stays unset for an
    // error reply or when no reply arrived, and error_name then holds the reason.
    std::optional<std::string> reply;
    std::string error_name;
};

// A client of its own on the session bus, as another program would be.
class Client {
public:
    Client() {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (address == nullptr) throw std::runtime_error(error->message);
        // Opens a new connection instead of taking GLib's shared one, so two clients in one
        // process are two peers. The message bus flag makes GLib register with the bus and obtain
        // a unique name, without which no calls could be routed.
        m_connection = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        // Freed before the check below, so the address is released whether or not the connection
        // succeeded.
        g_free(address);
        if (m_connection == nullptr) throw std::runtime_error(error->message);
    }
    // The destructor closes and releases the raw connection pointer, so a copy would release it
    // twice.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() {
        g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
        g_object_unref(m_connection);
    }

    // interface nullptr leaves the field out of the message.
    CallResult call(const std::string& dest, const std::string& path, const char* interface,
                    const char* method, const char* body_text) const {
        GDBusMessage* message =
            g_dbus_message_new_method_call(dest.c_str(), path.c_str(), interface, method);
        // The text is in GVariant format and its type is inferred from the values: "(['a'], '')"
        // becomes (ass) and "()" an empty tuple. That lets a case send a body of any shape. The
        // message takes over the floating reference, so there is nothing to release here.
        g_dbus_message_set_body(message,
                                g_variant_parse(nullptr, body_text, nullptr, nullptr, nullptr));
        GError* error = nullptr;
        // An error reply from the other side also arrives here as a message. A null result
        // therefore means that no reply came at all, for instance because the default timeout
        // selected by -1 ran out.
        GDBusMessage* reply = g_dbus_connection_send_message_with_reply_sync(
            m_connection, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1, nullptr, nullptr, &error);
        g_object_unref(message);
        CallResult result;
        if (reply == nullptr) {
            // The prefix keeps local failures apart from error replies: cases that expect a name
            // starting with "org.freedesktop.DBus.Error." will not accept a timeout as one.
            result.error_name = std::string("(no reply) ") + error->message;
            g_error_free(error);
            return result;
        }
        if (g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_ERROR) {
            result.error_name = g_dbus_message_get_error_name(reply);
        } else {
            // The body still belongs to the reply, so it is printed before the reply is released.
            // A reply without a body is written as "()", the same text an empty tuple gives.
            GVariant* body = g_dbus_message_get_body(reply);
            gchar* text = body != nullptr ? g_variant_print(body, FALSE) : g_strdup("()");
            result.reply = text;
            g_free(text);
        }
        g_object_unref(reply);
        return result;
    }

    CallResult execute(const std::string& identifier, const char* body_text) const {
        // The destination and the path both follow from the identifier alone, so the caller needs
        // nothing from the guard object. Only the body is left to the case, to vary the arguments.
        const auto bus_name = si::bus_name_for(identifier);
        return call(bus_name, si::object_path_for(bus_name), "org.SingleInstance.DBus",
                    "ExecuteCallback", body_text);
    }

    // Returns the unique connection name behind a well-known name, or "" when the query fails, as
    // it does for a name nobody owns. Comparing two results shows whether ownership moved.
    [[nodiscard]] std::string owner_of(const std::string& name) const {
        GVariant* reply = g_dbus_connection_call_sync(
            m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetNameOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(s)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply == nullptr) return "";
        const gchar* owner = nullptr;
        // "&s" lends a pointer into the reply, so the text has to be copied before the reply is
        // released.
        g_variant_get(reply, "(&s)", &owner);
        std::string text = owner;
        g_variant_unref(reply);
        return text;
    }

private:
    GDBusConnection* m_connection = nullptr;
};

// Records what the guard's callback saw; safe to call from the bus worker.
struct Recorder {
    struct Call {
        std::vector<std::string> argv;
        std::string cwd;
        std::thread::id thread;
    };
    std::mutex mutex;
    // Cases index this without the lock only once the reply to their last call is in, when no
    // callback is adding to it.
    std::vector<Call> calls;

    // The returned callback holds a pointer to this Recorder, which must therefore outlive the
    // guard. Cases declare the Recorder first, and locals are destroyed in reverse order.
    si::Callback callback() {
        return [this](std::vector<std::string> argv, std::string cwd) {
            const std::lock_guard lock(mutex);
            calls.push_back({std::move(argv), std::move(cwd), std::this_thread::get_id()});
        };
    }
    std::size_t count() {
        const std::lock_guard lock(mutex);
        return calls.size();
    }
};

TEST(SingleInstanceBus, FirstClaimServesCallsOnTheBusWorker) {
    const auto identifier = test_identifier();
    Recorder recorder;
    auto outcome = si::Guard::claim(identifier, recorder.callback());
    ASSERT_EQ(outcome.outcome, si::Outcome::Claimed) << outcome.error.message;
    ASSERT_NE(outcome.guard, nullptr);
    EXPECT_EQ(outcome.guard->bus_name(), identifier + ".SingleInstance");
    EXPECT_EQ(outcome.guard->object_path(),
              "/org/rururav/test/FirstClaimServesCallsOnTheBusWorker/SingleInstance");

    Client client;
    const auto result = client.execute(identifier, "(['/usr/bin/app', '--x', ''], '/home/u')");
    ASSERT_TRUE(result.reply) << result.error_name;
    EXPECT_EQ(*result.reply, "()");  // an empty reply

    ASSERT_EQ(recorder.count(), 1U);
    const auto& call = recorder.calls[0];
    // The trailing empty argument must survive the trip; dropping it would leave two elements
    // instead of three.
    EXPECT_EQ(call.argv, (std::vector<std::string>{"/usr/bin/app", "--x", ""}));
    EXPECT_EQ(call.cwd, "/home/u");
    // A different thread id shows that the callback did not run on the thread that made the claim,
    // which was blocked waiting for the reply.
    EXPECT_NE(call.thread, std::this_thread::get_id());
}

TEST(SingleInstanceBus, SecondClaimFindsTheNameTakenAndTheOwnerStays) {
    const auto identifier = test_identifier();
    Recorder first_calls;
    Recorder second_calls;
    auto first = si::Guard::claim(identifier, first_calls.callback());
    ASSERT_EQ(first.outcome, si::Outcome::Claimed) << first.error.message;
    Client client;
    // Taken before the second claim, so the later comparison can tell an unchanged owner from a
    // name that was released and taken again by another connection.
    const auto owner = client.owner_of(identifier + ".SingleInstance");
    ASSERT_FALSE(owner.empty());

    auto second = si::Guard::claim(identifier, second_calls.callback());
    EXPECT_EQ(second.outcome, si::Outcome::AlreadyOwned);
    EXPECT_EQ(second.guard, nullptr);
    EXPECT_EQ(client.owner_of(identifier + ".SingleInstance"), owner);

    // Ownership alone does not show where calls end up, so one call is made and must be counted by
    // the first recorder only.
    ASSERT_TRUE(client.execute(identifier, "(['a'], '')").reply);
    EXPECT_EQ(first_calls.count(), 1U);
    EXPECT_EQ(second_calls.count(), 0U);
}

TEST(SingleInstanceBus, HandOverSendsThisProcessCommandLineAndDirectory) {
    const auto identifier = test_identifier();
    Recorder recorder;
    auto outcome = si::Guard::claim(identifier, recorder.callback());
    ASSERT_EQ(outcome.outcome, si::Outcome::Claimed) << outcome.error.message;
    // The process calls its own guard, so the expected arguments and directory can be read on the
    // spot. This thread is blocked meanwhile, so the call has to be served on another one.
    outcome.hand_over();  // returns once the reply is in
    ASSERT_EQ(recorder.count(), 1U);
    EXPECT_EQ(recorder.calls[0].argv, si::own_arguments());
    EXPECT_EQ(recorder.calls[0].cwd, si::own_working_directory());
    EXPECT_FALSE(recorder.calls[0].cwd.empty());
}

TEST(SingleInstanceBus, ReplyIsSentOnlyAfterTheCallbackReturned) {
    const auto identifier = test_identifier();
    std::atomic<bool> callback_finished = false;
    auto outcome = si::Guard::claim(identifier, [&](auto, auto) {
        std::this_thread::sleep_for(300ms);  // widens the window for an early reply
        // Set as the last step, after the sleep: a reply sent before the callback returned would
        // reach the caller while this is still false.
        callback_finished = true;
    });
    ASSERT_EQ(outcome.outcome, si::Outcome::Claimed) << outcome.error.message;
    Client client;
    ASSERT_TRUE(client.execute(identifier, "(['a'], '')").reply);
    EXPECT_TRUE(callback_finished.load());
}

TEST(SingleInstanceBus, CallsFromSeveralCallersAreHandledOneAfterAnother) {
    const auto identifier = test_identifier();
    std::atomic<int> active = 0;
    std::atomic<int> most_active = 0;
    std::atomic<int> handled = 0;
    // Tracks how many callbacks run at once. If two overlapped, the second would raise active to 2
    // and most_active would keep that 2 after both had finished.
    auto outcome = si::Guard::claim(identifier, [&](auto, auto) {
        const int now = ++active;
        int seen = most_active.load();
        // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once
        // the value is stored or another thread has stored one at least as high.
        while (now > seen && !most_active.compare_exchange_weak(seen, now)) {
        }
        // Holds each callback open long enough for the other callers' requests to arrive, so that
        // overlapping would show.
        std::this_thread::sleep_for(50ms);
        --active;
        ++handled;
    });
    ASSERT_EQ(outcome.outcome, si::Outcome::Claimed) << outcome.error.message;

    constexpr int kCallers = 6;
    std::vector<std::thread> callers;
    std::atomic<int> replies = 0;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&] {
            Client client;  // each caller is a bus peer of its own
            if (client.execute(identifier, "(['a'], '')").reply) ++replies;
        });
    }
    // The threads use locals by reference, and the counters are final only when all of them have
    // ended.
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(replies.load(), kCallers);
    EXPECT_EQ(handled.load(), kCallers);
    EXPECT_EQ(most_active.load(), 1);
}

TEST(SingleInstanceBus, ThrowingCallbackIsAnsweredWithAnErrorAndServingGoesOn) {
    const auto identifier = test_identifier();
    std::atomic<int> calls = 0;
    auto outcome = si::Guard::claim(identifier, [&](auto, auto) {
        // Only the first call throws; the second returns normally and so shows that the exception
        // did not stop the serving.
        if (++calls == 1) throw std::runtime_error("no window yet");
    });
    ASSERT_EQ(outcome.outcome, si::Outcome::Claimed) << outcome.error.message;
    Client client;
    const auto first = client.execute(identifier, "(['a'], '')");
    EXPECT_FALSE(first.reply);
    EXPECT_EQ(first.error_name, "org.freedesktop.DBus.Error.Failed");
    EXPECT_TRUE(client.execute(identifier, "(['a'], '')").reply);
    EXPECT_EQ(calls.load(), 2);
}

TEST(SingleInstanceBus, MalformedCallsGetErrorRepliesAndNeverReachTheCallback) {
    const auto identifier = test_identifier();
    Recorder recorder;
    auto outcome = si::Guard::claim(identifier, recorder.callback());
    ASSERT_EQ(outcome.outcome, si::Outcome::Claimed) << outcome.error.message;
    const auto bus_name = outcome.guard->bus_name();
    const auto path = outcome.guard->object_path();

    struct BadCall {
        std::string path;
        const char* interface;
        const char* method;
        const char* body;
    };
    // The first five rows have a wrong body: a string for the array, a missing argument, none at
    // all, one too many, and a number for the directory. Then come two unknown methods, two
    // interfaces that do not offer the method, and one unknown object path.
    const std::vector<BadCall> bad_calls = {
        {path, "org.SingleInstance.DBus", "ExecuteCallback", "('x', '/tmp')"},
        {path, "org.SingleInstance.DBus", "ExecuteCallback", "(['x'],)"},
        {path, "org.SingleInstance.DBus", "ExecuteCallback", "()"},
        {path, "org.SingleInstance.DBus", "ExecuteCallback", "(['x'], '/tmp', 'extra')"},
        {path, "org.SingleInstance.DBus", "ExecuteCallback", "(['x'], 7)"},
        {path, "org.SingleInstance.DBus", "ExecuteCallbacks", "(['x'], '/tmp')"},
        {path, "org.SingleInstance.DBus", "Quit", "()"},
        {path, "org.SingleInstance.Other", "ExecuteCallback", "(['x'], '/tmp')"},
        {path, "org.freedesktop.DBus.Properties", "Get", "('org.SingleInstance.DBus', 'x')"},
        {"/com/elsewhere", "org.SingleInstance.DBus", "ExecuteCallback", "(['x'], '/tmp')"},
    };
    Client client;
    for (const auto& bad : bad_calls) {
        SCOPED_TRACE(std::string(bad.interface) + "." + bad.method + bad.body + " at " + bad.path);
        const auto result = client.call(bus_name, bad.path, bad.interface, bad.method, bad.body);
        EXPECT_FALSE(result.reply);
        EXPECT_TRUE(result.error_name.starts_with("org.freedesktop.DBus.Error."))
            << result.error_name;
    }
    EXPECT_EQ(recorder.count(), 0U);
    // A good call afterwards shows that the zero count above came from refusing the bad calls and
    // not from a guard that had stopped serving.
    ASSERT_TRUE(client.execute(identifier, "(['still', 'here'], '/')").reply);
    EXPECT_EQ(recorder.count(), 1U);
}

TEST(SingleInstanceBus, CallWithoutInterfaceFieldIsAnswered) {
    // The interface field of a method call is optional on the bus; whatever the answer, the caller
    // gets one and the guard keeps serving.
    const auto identifier = test_identifier();
    Recorder recorder;
    auto outcome = si::Guard::claim(identifier, recorder.callback());
    ASSERT_EQ(outcome.outcome, si::Outcome::Claimed) << outcome.error.message;
    Client client;
    const auto result = client.call(outcome.guard->bus_name(), outcome.guard->object_path(),
                                    nullptr, "ExecuteCallback", "(['x'], '/tmp')");
    EXPECT_TRUE(result.reply || result.error_name.starts_with("org.freedesktop.DBus.Error."))
        << result.error_name;
    // The call without an interface may have run the callback or been refused, so the count is 0
    // or 1 here and the next check is relative to it.
    const auto calls_before = recorder.count();
    ASSERT_TRUE(client.execute(identifier, "(['y'], '/')").reply);
    EXPECT_EQ(recorder.count(), calls_before + 1);
}

TEST(SingleInstanceBus, IntrospectionListsTheMethodWithTwoInArguments) {
    const auto identifier = test_identifier();
    auto outcome = si::Guard::claim(identifier, [](auto, auto) {});
    ASSERT_EQ(outcome.outcome, si::Outcome::Claimed) << outcome.error.message;
    Client client;
    const auto result = client.call(outcome.guard->bus_name(), outcome.guard->object_path(),
                                    "org.freedesktop.DBus.Introspectable", "Introspect", "()");
    ASSERT_TRUE(result.reply) << result.error_name;
    // The reply was kept as printed text, so it is parsed back into a tuple to get the XML with
    // its quoting undone.
    GVariant* value =
        g_variant_parse(G_VARIANT_TYPE("(s)"), result.reply->c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(value, nullptr);
    const gchar* xml = nullptr;
    // The XML pointer is borrowed from value, which therefore stays alive until the end of the
    // case, as the failure messages print it.
    g_variant_get(value, "(&s)", &xml);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    ASSERT_NE(node, nullptr) << xml;
    GDBusInterfaceInfo* interface =
        g_dbus_node_info_lookup_interface(node, "org.SingleInstance.DBus");
    ASSERT_NE(interface, nullptr) << xml;
    GDBusMethodInfo* method = g_dbus_interface_info_lookup_method(interface, "ExecuteCallback");
    ASSERT_NE(method, nullptr) << xml;
    ASSERT_NE(method->in_args, nullptr);
    ASSERT_NE(method->in_args[0], nullptr);
    ASSERT_NE(method->in_args[1], nullptr);
    // GLib ends these arrays with a null pointer, so a null third entry means exactly two
    // arguments.
    EXPECT_EQ(method->in_args[2], nullptr);
    EXPECT_STREQ(method->in_args[0]->signature, "as");
    EXPECT_STREQ(method->in_args[1]->signature, "s");
    EXPECT_TRUE(method->out_args == nullptr || method->out_args[0] == nullptr);
    g_dbus_node_info_unref(node);
    g_variant_unref(value);
}

TEST(SingleInstanceBus, ReleasedNameCanBeClaimedWhileTheFirstGuardLives) {
    const auto identifier = test_identifier();
    Recorder first_calls;
    Recorder second_calls;
    auto first = si::Guard::claim(identifier, first_calls.callback());
    ASSERT_EQ(first.outcome, si::Outcome::Claimed) << first.error.message;
    // The guard object stays alive after this, so the second claim can succeed only if release
    // itself gave up the name.
    first.guard->release();
    first.guard->release();  // a second release does nothing

    auto second = si::Guard::claim(identifier, second_calls.callback());
    ASSERT_EQ(second.outcome, si::Outcome::Claimed) << second.error.message;
    Client client;
    ASSERT_TRUE(client.execute(identifier, "(['a'], '')").reply);
    EXPECT_EQ(first_calls.count(), 0U);
    EXPECT_EQ(second_calls.count(), 1U);
}

TEST(SingleInstanceBus, DestroyedGuardLeavesTheNameFree) {
    const auto identifier = test_identifier();
    auto first = si::Guard::claim(identifier, [](auto, auto) {});
    ASSERT_EQ(first.outcome, si::Outcome::Claimed) << first.error.message;
    first.guard.reset();
    Client client;
    // Asked right after the reset, so the name has to be gone by the time the destructor returns,
    // not some time later.
    EXPECT_EQ(client.owner_of(identifier + ".SingleInstance"), "");
    auto second = si::Guard::claim(identifier, [](auto, auto) {});
    EXPECT_EQ(second.outcome, si::Outcome::Claimed) << second.error.message;
}

TEST(SingleInstanceBus, CallInProgressIsAnsweredWhenTheGuardIsDestroyed) {
    const auto identifier = test_identifier();
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    // Reports that it has been entered and then keeps running, so the guard can be destroyed in
    // the middle of a call.
    auto outcome = si::Guard::claim(identifier, [&](auto, auto) {
        {
            const std::lock_guard lock(mutex);
            entered = true;
        }
        changed.notify_all();
        std::this_thread::sleep_for(200ms);  // still running while the guard goes
    });
    ASSERT_EQ(outcome.outcome, si::Outcome::Claimed) << outcome.error.message;

    CallResult result;
    std::thread caller([&] {
        Client client;
        result = client.execute(identifier, "(['a'], '')");
    });
    bool was_entered = false;
    {
        std::unique_lock lock(mutex);
        // The predicate covers a callback that was entered before the wait began, whose
        // notification would otherwise be missed. The time limit turns a call that never arrives
        // into a failure instead of a hang.
        was_entered = changed.wait_for(lock, 60s, [&] { return entered; });
    }
    outcome.guard.reset();
    // Joined before any assertion, because a failed ASSERT returns at once and destroying a
    // joinable thread ends the program. The join also makes result safe to read.
    caller.join();
    ASSERT_TRUE(was_entered);
    EXPECT_TRUE(result.reply) << result.error_name;
}

}  // namespace
