#pragma once

// The opener's commands for pages: plugin:opener|open_url and plugin:opener|reveal_item_in_dir.

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "command/command.hpp"

namespace rururav::opener {

// The URLs the opener may hand to the default handler ("*" matches any run of characters).
struct Scope {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

// Whether url may be handed to the default handler under scope (null: no scope, nothing allowed):
// it matches an allow pattern and no deny pattern, and it is also a well-formed absolute URI
// without white space or control characters, so that what the scope saw is exactly what the
// handler gets.
[[nodiscard]] bool url_in_scope(const std::string& url, const Scope* scope);

// Hands url to the default handler when scope allows it; otherwise fails with "URL not allowed
// by the scope: <url>".
[[nodiscard]] Status open_in_scope(const std::string& url, const Scope* scope);

// The handlers of the opener's commands; scope is the opener's URL scope, if it has one.
[[nodiscard]] std::vector<command::NamedHandler> command_handlers(std::optional<Scope> scope);

}  // namespace rururav::opener
