#pragma once

// The pure parts of the command channel: the per-process key, the message format and the script
// that the top frame of every page receives. No GTK or WebKit here, so they are unit-tested alone.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace rururav::shell {

// The name under which the page's script reaches the native side.
inline constexpr std::string_view kIpcHandlerName = "rururavIpc";

// One call as the page's script sends it: {"key": <hex>, "cmd": <name>, "args": <object>}.
struct IpcRequest {
    std::string key;
    std::string command;
    nlohmann::json args = nlohmann::json::object();
};

// The deepest nesting of arrays and objects that a message may have, the message itself counting
// as one level.
inline constexpr std::size_t kMaxMessageDepth = 1000;

// Decodes the JSON text of a message. "args" may be missing or null (then {}); otherwise it must
// be an object. Anything else (not JSON, nested deeper than kMaxMessageDepth, not an object, a
// missing or non-string key or command, an empty command) is an error whose text says what is
// wrong.
[[nodiscard]] Result<IpcRequest> decode_request(std::string_view json_text);

// 32 random bytes from the kernel, as 64 lower-case hex digits.
[[nodiscard]] Result<std::string> make_channel_key();

// The key of this process, made once on first use (any thread). Empty if the kernel gave no
// random bytes: then every call is refused, since no message can carry an empty key.
[[nodiscard]] const std::string& process_channel_key();

// Compares in time that depends only on the lengths, not on where the texts differ. Empty texts
// never match.
[[nodiscard]] bool keys_equal(std::string_view a, std::string_view b) noexcept;

// The script injected at document start into the top frame: defines window.__rururavIpc with
// invoke(name, args) (a Promise of the result, rejected with the refusal text), callback(fn) and
// uncallback(id) for event handlers, dispatch(id, event) for the shell, and the link click rule.
// The key lives only in the script's closure.
[[nodiscard]] std::string channel_script(std::string_view key);

// The URL pattern of the pages that receive the channel's script: the frontend location's scheme
// and host with any path ("http://localhost/*"). Such patterns cannot name a port, so pages of the
// same host on other ports get the script too and are refused by the grant check; pages of any
// other origin never hold the key. Empty when the location has no scheme or host: then no page
// gets the script.
[[nodiscard]] std::string channel_script_pattern(std::string_view frontend_location);

// Whether an event name is acceptable: 1 to 128 characters out of letters, digits, '-', '/', ':'
// and '_'.
[[nodiscard]] bool valid_event_name(std::string_view name) noexcept;

}  // namespace rururav::shell
