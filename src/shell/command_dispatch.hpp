#pragma once

// The command table and its dispatch: which handler answers a page's call. The shell's own
// commands are in the table from the start; the components' commands are added by the
// application while it is set up (AppHandle::add_commands). Main thread only.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/command.hpp"
#include "base/error.hpp"

namespace rururav::shell {

struct AppCore;

// Answers one call; called exactly once, on the main thread.
using Responder = command::Reply;

// One call that passed the grant check.
struct CommandCall {
    std::shared_ptr<AppCore> core;
    std::string window_label;
    std::string command;
    nlohmann::json args;
};

// A handler of the shell's own commands: answers at once.
using SyncCommandHandler = Result<nlohmann::json> (*)(const CommandCall&);
using SyncCommandList = std::vector<std::pair<std::string_view, SyncCommandHandler>>;

class CommandTable {
public:
    struct Entry {
        SyncCommandHandler shell = nullptr;  // the shell's own command, or
        command::Handler component;          // a component's
    };

    // The table with the shell's own commands: app, event, path, resources, webview, window and
    // those on the native objects that pages create.
    [[nodiscard]] static CommandTable with_shell_commands();

    // Adds the handlers; a name that is already in the table keeps its first handler.
    void add(std::vector<command::NamedHandler> handlers);
    [[nodiscard]] bool contains(std::string_view command) const;
    [[nodiscard]] const Entry* find(std::string_view command) const;

private:
    void add_shell(const SyncCommandList& handlers);
    std::map<std::string, Entry, std::less<>> m_entries;
};

// Runs the handler of call.command from the application's table and answers through respond. A
// command without a handler is answered "Command {} not found". An exception from a handler is
// answered as an error, and the answer is given once.
void run_command(CommandCall call, Responder respond);

}  // namespace rururav::shell
