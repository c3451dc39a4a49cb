#pragma once

// The handlers of the commands that pages may call through the command channel. Everything here
// runs on the main thread; a handler that blocks (the update check) does its work on the task run
// time and answers from the main thread.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "shell/context.hpp"

namespace rururav::shell {

struct AppCore;
struct WindowState;

// Answers one call; called exactly once, on the main thread.
using Responder = std::function<void(Result<nlohmann::json>)>;

// One call that passed the grant check.
struct CommandCall {
    std::shared_ptr<AppCore> core;
    std::string window_label;
    std::string command;
    nlohmann::json args;
};

// Runs the handler of call.command and answers through respond. A command without a handler is
// answered "Command {} not found". An exception from a handler is answered as an error.
void run_command(CommandCall call, Responder respond);

// Whether a handler exists for the command name.
[[nodiscard]] bool has_command_handler(std::string_view command);

// Whether url may be handed to the default handler under scope (null: no scope, nothing allowed):
// it matches an allow pattern and no deny pattern, and it is also a well-formed absolute URI
// without white space or control characters, so that what the scope saw is exactly what the
// handler gets.
[[nodiscard]] bool url_in_scope(const std::string& url, const UrlScope* scope);

// Sends event with payload to the pages listening for it: in every window, or only in the window
// labelled target. Main thread.
void emit_event(AppCore& core, const std::string* target, const std::string& event,
                const nlohmann::json& payload);

// Maximizes the window, or restores it when it is maximized; a window that cannot be maximized
// stays as it is. Main thread.
void toggle_maximize(WindowState& state);

// The pure path operations behind the path commands (POSIX paths, as text).
[[nodiscard]] std::string path_normalize(std::string_view path);
[[nodiscard]] std::string path_join(const std::vector<std::string>& parts);
[[nodiscard]] std::string path_dirname(std::string_view path);
[[nodiscard]] std::string path_basename(std::string_view path, std::string_view ext = {});
[[nodiscard]] std::string path_extname(std::string_view path);

}  // namespace rururav::shell
