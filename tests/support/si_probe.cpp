// A stand-in application for the multi-process tests of the single-instance guard. It claims with
// the real Guard and reports what happens as one JSON object per line on standard output.
//
//   si_probe claim IDENTIFIER [ARG...]
//       Claims. AlreadyOwned: hands over (the ARGs travel in its own command line), runs a clean-up
//       that reports itself and exits 0; when the bus went away during the call it reports
//       "unguarded" and runs on as below. Claimed or Unguarded: runs until standard input ends;
//       the line "release" calls Guard::release(). Every ExecuteCallback is reported as "begin"
//       (argv, cwd, thread) and "end".
//       SI_PROBE_GATE=<fifo>: reports "gate", then opens the FIFO for reading, which blocks until
//       the test opens it for writing, so many probes can be released at once.
//       SI_PROBE_CALLBACK_DELAY_MS=<n>: the callback sleeps between "begin" and "end".
//       SI_PROBE_CALLBACK_THROW=1: the callback throws after "end".
//   si_probe own-only NAME
//       Owns NAME on the session bus without serving any object, until standard input ends.
//   si_probe send DEST PATH INTERFACE METHOD BODY
//       Sends one method call (INTERFACE "" leaves the field out; BODY is GVariant text of a tuple)
//       and reports the reply or the D-Bus error.

#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "components/single_instance/guard.hpp"

namespace {

namespace si = rururav::single_instance;
using nlohmann::json;

std::mutex g_output_mutex;

void report(const json& object) {
    const std::lock_guard lock(g_output_mutex);
    std::cout << object.dump() << std::endl;  // flushed: the tests read it while we run
}

const char* outcome_name(si::Outcome outcome) {
    switch (outcome) {
        case si::Outcome::Claimed: return "Claimed";
        case si::Outcome::AlreadyOwned: return "AlreadyOwned";
        case si::Outcome::Unguarded: return "Unguarded";
    }
    return "?";
}

void wait_at_gate() {
    const char* gate = std::getenv("SI_PROBE_GATE");
    if (gate == nullptr) return;
    report({{"event", "gate"}});
    // Opening a FIFO for reading blocks until the test opens it for writing.
    const int fd = ::open(gate, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
}

int run_claim(const std::string& identifier) {
    const auto main_thread = std::this_thread::get_id();
    const char* delay_text = std::getenv("SI_PROBE_CALLBACK_DELAY_MS");
    const int delay_ms = delay_text != nullptr ? std::atoi(delay_text) : 0;
    const bool throw_after = std::getenv("SI_PROBE_CALLBACK_THROW") != nullptr;

    wait_at_gate();
    auto outcome = si::Guard::claim(
        identifier, [=](std::vector<std::string> argv, std::string cwd) {
            report({{"event", "begin"},
                    {"argv", argv},
                    {"cwd", cwd},
                    {"on_main_thread", std::this_thread::get_id() == main_thread}});
            if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            report({{"event", "end"}});
            if (throw_after) throw std::runtime_error("probe callback failure");
        });
    json line = {{"event", "outcome"}, {"outcome", outcome_name(outcome.outcome)}};
    if (outcome.outcome == si::Outcome::Unguarded) line["error"] = outcome.error.message;
    report(line);

    if (outcome.outcome == si::Outcome::AlreadyOwned) {
        outcome.hand_over_and_exit([] { report({{"event", "cleanup"}}); });
        // The bus went away during the call: on unguarded.
        report({{"event", "unguarded"}});
    }
    std::string command;
    while (std::getline(std::cin, command)) {
        if (command == "release" && outcome.guard) {
            outcome.guard->release();
            report({{"event", "released"}});
        }
    }
    outcome.guard.reset();
    report({{"event", "stopped"}});
    return 0;
}

int run_own_only(const std::string& name) {
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (connection == nullptr) {
        report({{"event", "error"}, {"message", error->message}});
        g_error_free(error);
        return 1;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) {
        report({{"event", "error"}, {"message", error->message}});
        g_error_free(error);
        return 1;
    }
    guint32 code = 0;
    g_variant_get(reply, "(u)", &code);
    g_variant_unref(reply);
    report({{"event", code == 1 ? "owned" : "not-owned"}});
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    g_object_unref(connection);
    return 0;
}

int run_send(const std::vector<std::string>& args) {
    const std::string& dest = args[0];
    const std::string& path = args[1];
    const std::string& interface = args[2];
    const std::string& method = args[3];
    GError* error = nullptr;
    GVariant* body = g_variant_parse(nullptr, args[4].c_str(), nullptr, nullptr, &error);
    if (body == nullptr) {
        std::cerr << "bad body: " << error->message << '\n';
        g_error_free(error);
        return 2;
    }
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (connection == nullptr) {
        std::cerr << "no bus: " << error->message << '\n';
        g_error_free(error);
        g_variant_unref(body);
        return 2;
    }
    GDBusMessage* message = g_dbus_message_new_method_call(
        dest.c_str(), path.c_str(), interface.empty() ? nullptr : interface.c_str(),
        method.c_str());
    g_dbus_message_set_body(message, body);  // sinks the floating body
    GDBusMessage* reply = g_dbus_connection_send_message_with_reply_sync(
        connection, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1, nullptr, nullptr, &error);
    int status = 0;
    if (reply == nullptr) {
        report({{"event", "send-failed"}, {"message", error->message}});
        g_error_free(error);
        status = 1;
    } else if (g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_ERROR) {
        const char* name = g_dbus_message_get_error_name(reply);
        report({{"event", "error"}, {"name", name != nullptr ? name : ""}});
    } else {
        GVariant* reply_body = g_dbus_message_get_body(reply);
        gchar* text = reply_body != nullptr ? g_variant_print(reply_body, FALSE) : g_strdup("()");
        report({{"event", "reply"}, {"body", text}});
        g_free(text);
    }
    if (reply != nullptr) g_object_unref(reply);
    g_object_unref(message);
    g_object_unref(connection);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 2 && args[0] == "claim") return run_claim(args[1]);
    if (args.size() == 2 && args[0] == "own-only") return run_own_only(args[1]);
    if (args.size() == 6 && args[0] == "send") return run_send({args.begin() + 1, args.end()});
    std::cerr << "usage: si_probe claim IDENTIFIER [ARG...] | own-only NAME | "
                 "send DEST PATH INTERFACE METHOD BODY\n";
    return 2;
}
