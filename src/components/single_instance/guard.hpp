#pragma once

// The single-instance guard: the first instance of the application in a user session owns a
// well-known name on the session bus and serves an object there; a later launch finds the name
// taken, hands its command line and working directory to that object and ends.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace rururav::single_instance {

// Called once for every ExecuteCallback that reaches the running instance, with the caller's
// argument list and working directory. Runs on the guard's bus worker thread, one call at a time;
// the caller's reply is sent when it returns. It must not wait for the thread that destroys the
// guard. An exception it throws is answered with a D-Bus error and goes no further.
using Callback = std::function<void(std::vector<std::string> argv, std::string cwd)>;

enum class Outcome {
    Claimed,       // this instance owns the name and serves the object
    AlreadyOwned,  // another instance owns the name: hand over
    Unguarded,     // no bus, or any refusal other than "taken": run without the guard
};

class Guard;

struct ClaimOutcome {
    Outcome outcome = Outcome::Unguarded;
    // Claimed only: the owner of the connection, the name and the bus worker thread.
    std::unique_ptr<Guard> guard;
    std::string identifier;
    // Unguarded only: why (for diagnostics; the application goes on without a message).
    Error error;

    // Forward to the free functions below with this identifier.
    bool hand_over() const;
    void hand_over_and_exit(const std::function<void()>& cleanup) const;
};

// Owns a private connection to the session bus (not GLib's shared one), the object registered on
// it and the bus worker thread that runs a main context of its own, on which method calls are
// handled. Created by claim() only; lives on whichever thread holds it (normally the main thread).
// Destroying it stops the worker (after a call in progress has been answered) and closes the
// connection, which frees the name if it was not released before; it must not be destroyed from
// its own callback.
class Guard {
public:
    // Connects to the session bus with a connection of its own, registers the object and asks for
    // bus_name_for(identifier) with "do not queue" only, synchronously. Blocks the calling thread
    // for the bus round trips; safe on the main thread before its loop runs.
    [[nodiscard]] static ClaimOutcome claim(std::string identifier, Callback on_second_instance);

    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

    // Gives the name up (ReleaseName, then a flush) so that another process can claim it at once;
    // the connection stays open. Later calls do nothing. Failures are ignored: the name goes in
    // any case when the process ends.
    void release() noexcept;

    [[nodiscard]] const std::string& bus_name() const noexcept;
    [[nodiscard]] const std::string& object_path() const noexcept;

    struct Impl;

private:
    explicit Guard(std::unique_ptr<Impl> impl) noexcept;
    std::unique_ptr<Impl> m_impl;
};

// This process's command-line arguments from /proc/self/cmdline, program path first, non-UTF-8
// bytes as U+FFFD. Empty when the file cannot be read.
[[nodiscard]] std::vector<std::string> own_arguments();

// This process's working directory, or "" when it cannot be determined or is not valid UTF-8.
[[nodiscard]] std::string own_working_directory();

// How long a later launch waits for the running instance to answer its call. The owner answers
// from its bus worker at once; one that has not answered by then is named on standard error.
inline constexpr std::chrono::milliseconds kHandOverTimeout{5000};

// For a later launch: calls ExecuteCallback on the running instance over an ordinary session-bus
// connection with own_arguments() and own_working_directory(), and waits for the reply (at most
// kHandOverTimeout; an owner that does not answer by then is named in one line on standard
// error). True when the launch is done: the call was answered, answered with an error, not
// answered in time, or no connection could be made. False when the connection closed during the
// call: the launch then runs in full, unguarded.
bool hand_over(std::string_view identifier) noexcept;

// The early check of a later launch, made before anything else of the application is loaded:
// calls ExecuteCallback (as hand_over does, but on a private connection, closed afterwards, and
// without starting any service) and tells whether the launch is done. True when the name has an
// owner: it answered, answered with an error or did not answer in time (then one line on standard
// error names it). False when nobody owns the name, there is no session bus, the call could not
// be made or the connection closed during the call: the launch goes on and the guard's claim
// decides.
[[nodiscard]] bool hand_over_if_running(std::string_view identifier) noexcept;

// hand_over(), then cleanup (the shell's clean-up), then ends the process with status 0 through
// std::exit, so atexit handlers run and standard streams are flushed. Returns, without the
// clean-up, only when the connection closed during the call: the caller goes on unguarded.
void hand_over_and_exit(std::string_view identifier, const std::function<void()>& cleanup);

}  // namespace rururav::single_instance
