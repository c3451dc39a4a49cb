#pragma once

// The one vocabulary of page commands, the shell's and the components' alike: a handler gets the
// call's arguments and the narrow part of the shell it may use (the Host), and answers through its
// reply. Handlers run on the main thread. The table (table.hpp) sees that every call is answered
// exactly once.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "command/args.hpp"
#include "command/page_object.hpp"

namespace rururav::command {

// Answers one call, on the main thread. The table's guard answers the page once only: a second
// answer is dropped, and a call whose reply goes unanswered is answered "the command was dropped".
using Reply = std::function<void(Result<Json>)>;

// The shell as a handler sees it, bound to the window whose page made the call. A handler that
// answers later may keep it; it holds only a weak reference to the application. Main thread,
// except the work given to on_worker.
class Host {
public:
    virtual ~Host() = default;
    // The label of the window whose page made the call.
    [[nodiscard]] virtual const std::string& window_label() const noexcept = 0;
    // Adds object to the calling page's table and returns its id. Fails with "window not found:
    // <label>" once the window is gone, or when the page holds too many objects.
    [[nodiscard]] virtual Result<std::uint32_t> hold(std::shared_ptr<PageObject> object) = 0;
    // The calling page's object with that id, or null (also when the window is gone).
    [[nodiscard]] virtual std::shared_ptr<PageObject> find(std::uint32_t id) = 0;
    // Whether the calling page held an object with that id; it is released.
    virtual bool release(std::uint32_t id) = 0;
    // Runs work on the task run time, then finish with its outcome on the main thread, and
    // answers through reply with what finish returns. An exception from either is answered as
    // "the command failed: <what>".
    virtual void on_worker(std::function<Result<Json>()> work,
                           std::function<Result<Json>(Result<Json>)> finish, Reply reply) = 0;
};

// One call that passed the grant check.
struct Call {
    Json args;
    std::shared_ptr<Host> host;
};

using Handler = std::function<void(const Call& call, Reply reply)>;

struct NamedHandler {
    std::string name;  // the full command name, e.g. "plugin:opener|open_url"
    Handler handler;
};

// A handler that answers at once with what fn returns (an exception from fn is the table's to
// answer).
template <typename Fn>
[[nodiscard]] Handler answer_with(Fn fn) {
    return [fn = std::move(fn)](const Call& call, const Reply& reply) { reply(fn(call)); };
}

}  // namespace rururav::command
