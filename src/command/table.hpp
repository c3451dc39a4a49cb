#pragma once

// The command table: which handler answers a page's call, and the one place that sees every call
// answered exactly once. Main thread only.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "command/command.hpp"

namespace rururav::command {

class Table {
public:
    // Adds the handlers; a name that is already in the table keeps its first handler.
    void add(std::vector<NamedHandler> handlers);
    [[nodiscard]] bool contains(std::string_view name) const;

    // Runs the handler of the command called name and answers through reply, exactly once: a
    // command without a handler is answered "Command <name> not found"; an exception from the
    // handler is answered "the command failed: <what>" unless the handler answered first; a second
    // answer is dropped; a call whose reply the handler lets go unanswered is answered "the command
    // was dropped". reply is let go on the thread that answered, right after answering.
    void run(std::string_view name, Call call, Reply reply) const;

private:
    std::map<std::string, Handler, std::less<>> m_handlers;
};

}  // namespace rururav::command
