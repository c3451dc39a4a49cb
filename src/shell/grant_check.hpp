#pragma once

// The grant check of the command channel: which page may call which command. Pure functions over
// the compiled-in tables; callable from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "shell/context.hpp"

namespace rururav::shell {

// The shell's own scheme and host, for pages it serves itself. This shell serves none: both are
// empty, so only the frontend location's origin counts as local.
struct ShellOrigin {
    std::string scheme;
    std::string host;
};

// Whether the page at page_uri is local: it has the shell's own scheme and host, or the same
// scheme, host and port as the frontend location (any path). Ports are compared after applying
// the scheme's default (http 80, https 443). Anything that does not parse is not local.
[[nodiscard]] bool is_local_page(std::string_view page_uri, std::string_view frontend_location,
                                 const ShellOrigin& shell_origin = {});

// Whether a window (or webview) label matches a grant pattern; "*" stands for any run of
// characters and "?" for one.
[[nodiscard]] bool label_matches(std::string_view pattern, std::string_view label) noexcept;

enum class GrantVerdict { Allowed, NotAllowed, NotFound };

struct GrantDecision {
    GrantVerdict verdict = GrantVerdict::NotAllowed;
    std::string message;  // the refusal text; empty when allowed
};

// Decides a call of command from a page in the window labelled window_label:
// - a name that does not begin with "plugin:" is an application command, of which this program
//   has none: "Command {} not found";
// - a "plugin:" name is allowed when a grant for it applies (local page, window label matching one
//   of its patterns), otherwise "Command {} not allowed by ACL".
// Whether an allowed command has a handler is for the caller to settle (see not_found_message).
[[nodiscard]] GrantDecision decide_call(std::string_view command, std::string_view page_uri,
                                        std::string_view window_label, const Context& context,
                                        const ShellOrigin& shell_origin = {});

[[nodiscard]] std::string not_allowed_message(std::string_view command);
[[nodiscard]] std::string not_found_message(std::string_view command);

}  // namespace rururav::shell
