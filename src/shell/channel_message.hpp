#pragma once

// The pure parts of the command channel: document tokens, the message format and the script that
// gives the dashboard's pages their entry point. No GTK or WebKit here, so they are unit-tested
// alone, and the web-process side of the channel uses them too.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace rururav::shell {

// The messages between the web view and the channel's web-process extension:
// - kCallMessage, page to view, (token, document address, call text): one call of a page; the view
//   answers kAnswerOk with the result as JSON text or kAnswerError with the refusal text.
// - kLongCallMessage, page to view, (token, document address) with one file descriptor: a call
//   whose text is longer than kMaxCallTextOnMainThread, written into a sealed memory file, so that
//   the view's main thread does not copy it; answered as kCallMessage.
// - kDocumentMessage, page to view, (token, document address): a document of the frontend's origin
//   got the entry point in the main frame; its calls carry that token.
// - kEventMessage, view to page, (token, callback id, event as JSON text): an event for a callback
//   of the document with that token; dropped when another document is shown by then.
inline constexpr const char* kCallMessage = "rururav-call";
inline constexpr const char* kLongCallMessage = "rururav-long-call";
inline constexpr const char* kDocumentMessage = "rururav-document";
inline constexpr const char* kEventMessage = "rururav-event";
inline constexpr const char* kAnswerOk = "ok";
inline constexpr const char* kAnswerError = "error";
// The initialisation data the view gives the extension: (frontend location, build version).
inline constexpr const char* kExtensionDataType = "(ss)";

// One call as the page's script sends it: {"cmd": <name>, "args": <object>}.
struct ChannelRequest {
    std::string command;
    nlohmann::json args = nlohmann::json::object();
};

// The deepest nesting of arrays and objects that a message may have, the message itself counting
// as one level.
inline constexpr std::size_t kMaxMessageDepth = 1000;

// The longest JSON text of one call, in UTF-8 bytes. The largest call a page needs is an image of
// 2048 x 2048 RGBA (the image ceiling) whose 16 MiB of bytes go as an array of numbers, up to four
// characters a byte ("255,"): 64 MiB, and 1 MiB of room for the rest of the call. A longer call is
// refused in the web process, before it is sent; the view refuses it too.
inline constexpr std::size_t kMaxCallText = std::size_t{65} << 20;
// Call texts longer than this travel in a memory file beside the message and are read and decoded
// on a worker thread, so that the main loop goes on answering meanwhile (a text this short takes a
// few milliseconds to copy and parse); shorter ones are decoded at once, in the order they came.
inline constexpr std::size_t kMaxCallTextOnMainThread = std::size_t{64} << 10;

// What one page may have sent to the view and not yet had answered. The view's main thread takes
// messages that arrive together in one go, so these bound how long a page can keep the main loop
// from answering: the text of all calls (one of the largest calls), the text of short calls,
// which the main thread parses (256 KiB of numbers takes some 25 ms, a few times that on a
// sanitizer build), and the number of long calls,
// each of which holds a file descriptor on both sides. Further calls wait in the web process, in
// order, until earlier ones are answered.
inline constexpr std::size_t kMaxCallTextInFlight = kMaxCallText;
inline constexpr std::size_t kMaxShortCallTextInFlight = std::size_t{256} << 10;
inline constexpr std::size_t kMaxLongCallsInFlight = 16;
// The most call text that one page may have unanswered in all, sent or waiting: four of the
// largest calls. A call that would go past it is refused at once.
inline constexpr std::size_t kMaxCallTextHeld = 4 * kMaxCallText;

// A page's calls sent to the view and not yet answered.
struct CallsInFlight {
    std::size_t text_bytes = 0;        // of all of them
    std::size_t short_text_bytes = 0;  // of those of at most kMaxCallTextOnMainThread
    std::size_t long_calls = 0;        // the others

    void add(std::size_t bytes) noexcept;
    void remove(std::size_t bytes) noexcept;
};

// The refusals of calls over those ceilings, as the page sees them.
[[nodiscard]] const std::string& call_too_large_text();
[[nodiscard]] const std::string& calls_in_flight_text();

// Whether a call of text_bytes may be made while held_bytes of earlier calls of the page are
// unanswered (sent or waiting): nullptr when it may, else the refusal's text.
[[nodiscard]] const std::string* call_size_refusal(std::size_t text_bytes,
                                                   std::size_t held_bytes);

// Whether a call of text_bytes may go to the view now, beside the page's calls in flight;
// otherwise it waits.
[[nodiscard]] bool call_fits_in_flight(std::size_t text_bytes, const CallsInFlight& in_flight);

// Decodes the JSON text of a message. "args" may be missing or null (then {}); otherwise it must
// be an object. Anything else (not JSON, nested deeper than kMaxMessageDepth, not an object, a
// missing or non-string command, an empty command) is an error whose text says what is wrong.
[[nodiscard]] Result<ChannelRequest> decode_request(std::string_view json_text);

// 32 random bytes from the kernel, as 64 lower-case hex digits: the token of one document.
[[nodiscard]] Result<std::string> make_channel_key();

// Compares in time that depends only on the lengths, not on where the texts differ. Empty texts
// never match.
[[nodiscard]] bool keys_equal(std::string_view a, std::string_view b) noexcept;

// The channel's script, evaluated by the web-process extension at document start in the main frame
// of a document of the frontend's origin, before any script of the page. It is a function
// expression: called with the extension's native post(text, resolve, reject) and shown(dispatch),
// it defines window.__rururavIpc with invoke(name, args) (a Promise of the result, rejected with
// the refusal text), callback(fn) and uncallback(id) for event handlers, installs the link click
// rule, calls shown(dispatch) whenever the document is brought back from the page cache, and
// returns dispatch(id, event), with which the extension calls the page's callbacks. post, shown and
// dispatch live only in the script's closure. A call whose text has more UTF-16 units than
// kMaxCallText allows bytes is refused there, before the text is handed to post.
[[nodiscard]] std::string channel_script();

// Whether an event name is acceptable: 1 to 128 characters out of letters, digits, '-', '/', ':'
// and '_'.
[[nodiscard]] bool valid_event_name(std::string_view name) noexcept;

}  // namespace rururav::shell
