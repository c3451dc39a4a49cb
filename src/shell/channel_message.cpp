/*
 * Bounds, decodes and scripts the calls that a page sends over the command channel. The script
 * from channel_script turns a page's call into JSON text, and decode_request turns such text back
 * into a command and its arguments. The size checks take byte counts: call_size_refusal decides
 * whether a call may be made, call_fits_in_flight whether it may go now or has to wait, and
 * CallsInFlight keeps the totals that the latter reads. The functions keep no state between calls
 * apart from two refusal texts built on first use, so the caller must pair each add with a remove
 * of the same size.
 */
#include "shell/channel_message.hpp"

#include <glib.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

namespace rururav::shell {

namespace {

// The deepest nesting of arrays and objects in JSON text; brackets inside strings do not count.
// Stops counting once past limit.
std::size_t nesting_depth(std::string_view text, std::size_t limit) noexcept {
    // deepest ends at limit + 1 at most, which is enough for the caller's comparison: with a limit
    // of 1000, text nested 1000 deep passes and the 1001st open bracket ends the scan.
    std::size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (const char c : text) {
        if (in_string) {
            // An escape covers exactly one character, so in "a\"[" the quote after the backslash
            // does not end the string and the bracket is not counted.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            if (deepest > limit) break;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The depth > 0 test keeps a stray closing bracket from wrapping the unsigned counter;
            // the parser reports such text later.
            --depth;
        }
    }
    return deepest;
}

}  // namespace

const std::string& call_too_large_text() {
    // Built once, on the first call, and kept until the process ends, so call_size_refusal can
    // hand out a pointer to it that the caller must not free.
    static const std::string text = "the call is too large: its JSON text may be at most " +
                                    std::to_string(kMaxCallText) + " bytes";
    return text;
}

const std::string& calls_in_flight_text() {
    static const std::string text =
        "the page's unanswered calls are too large together: their JSON text may be at most " +
        std::to_string(kMaxCallTextHeld) + " bytes; wait for answers before calling again";
    return text;
}

const std::string* call_size_refusal(std::size_t text_bytes, std::size_t held_bytes) {
    if (text_bytes > kMaxCallText) return &call_too_large_text();
    // Testing held_bytes first keeps the subtraction from wrapping. With 10 bytes of room left, a
    // call of 10 bytes is accepted and one of 11 refused.
    if (held_bytes > kMaxCallTextHeld || text_bytes > kMaxCallTextHeld - held_bytes)
        return &calls_in_flight_text();
    return nullptr;
}

void CallsInFlight::add(std::size_t bytes) noexcept {
    text_bytes += bytes;
    // A text of exactly 65536 bytes counts as short, one of 65537 as long; remove and
    // call_fits_in_flight must draw the line at the same place.
    if (bytes > kMaxCallTextOnMainThread) ++long_calls;
    else short_text_bytes += bytes;
}

void CallsInFlight::remove(std::size_t bytes) noexcept {
    // Each total stops at zero, because a wrapped unsigned total would look like a full channel
    // and hold back the page's later calls.
    text_bytes -= std::min(text_bytes, bytes);
    if (bytes > kMaxCallTextOnMainThread) long_calls -= std::min<std::size_t>(long_calls, 1);
    else short_text_bytes -= std::min(short_text_bytes, bytes);
}

bool call_fits_in_flight(std::size_t text_bytes, const CallsInFlight& in_flight) {
    // Compares by subtraction, so that used + more cannot overflow.
    const auto fits = [](std::size_t used, std::size_t more, std::size_t ceiling) {
        return used <= ceiling && more <= ceiling - used;
    };
    // This ceiling equals the largest single call, so a call of that size can still go once
    // nothing else is in flight; a lower ceiling would leave it waiting for good.
    if (!fits(in_flight.text_bytes, text_bytes, kMaxCallTextInFlight)) return false;
    // Long calls are limited by number and short ones by their bytes: four short calls of 64 KiB
    // fill the 256 KiB, yet a long call may still join them.
    if (text_bytes > kMaxCallTextOnMainThread) return in_flight.long_calls < kMaxLongCallsInFlight;
    return fits(in_flight.short_text_bytes, text_bytes, kMaxShortCallTextInFlight);
}

Result<ChannelRequest> decode_request(std::string_view json_text) {
    if (json_text.size() > kMaxCallText) return fail(call_too_large_text());
    // Copying and writing out JSON recurses once per level, on the main thread's stack: deeper
    // messages are refused before they are parsed.
    if (nesting_depth(json_text, kMaxMessageDepth) > kMaxMessageDepth)
        return fail("the message is nested too deeply");
    // The false turns parse exceptions off: malformed text yields a discarded value, tested next.
    auto json = nlohmann::json::parse(json_text, nullptr, false);
    if (json.is_discarded()) return fail("the message is not valid JSON");
    if (!json.is_object()) return fail("the message is not an object");
    ChannelRequest request;
    const auto cmd = json.find("cmd");
    // The order matters: the iterator may be read only when it is not end(), and get_ref throws
    // unless the value is a string.
    if (cmd == json.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
        return fail("the message names no command");
    request.command = cmd->get<std::string>();
    if (const auto args = json.find("args"); args != json.end() && !args->is_null()) {
        if (!args->is_object()) return fail("the arguments of a command must be an object");
        // Moved out of the parsed tree, since a copy could duplicate many megabytes and would
        // recurse through every level again.
        request.args = std::move(*args);
    }
    return request;
}

Result<std::string> make_channel_key() {
    std::array<std::uint8_t, 32> bytes{};
    std::size_t filled = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from filled until all 32 are there.
    while (filled < bytes.size()) {
        const auto n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno("getrandom", errno));
        }
        filled += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string key;
    key.reserve(bytes.size() * 2);
    for (const auto byte : bytes) {
        // High half first: the byte 0xa7 becomes "a7".
        key.push_back(kHex[byte >> 4]);
        key.push_back(kHex[byte & 0x0f]);
    }
    return key;
}

bool keys_equal(std::string_view a, std::string_view b) noexcept {
    if (a.empty() || a.size() != b.size()) return false;
    unsigned difference = 0;
    // Differences are gathered over the whole length instead of returning at the first one, which
    // keeps the time independent of the content.
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned>(static_cast<unsigned char>(a[i]) ^
                                            static_cast<unsigned char>(b[i]));
    return difference == 0;
}

bool valid_event_name(std::string_view name) noexcept {
    if (name.empty() || name.size() > 128) return false;
    for (const char c : name) {
        // Explicit ASCII ranges do not depend on the locale, and they reject every byte of a
        // multi-byte UTF-8 character.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string channel_script() {
    // A JSON string literal is quoted and escaped, so the refusal text can stand in the script as
    // a JavaScript literal.
    const auto js_text = [](const std::string& text) { return nlohmann::json(text).dump(); };
    // stringify and PromiseOf are taken at document start, so a page that later replaces the
    // globals does not change how invoke works. A call without arguments is sent as
    // {"cmd":"x","args":null}, which decode_request reads as an empty object. An exception in a
    // page's callback is thrown again from a timer, so it surfaces as an ordinary page error and
    // not in the caller of dispatch.
    return R"JS((function (post, shown) {
  'use strict';
  var MAX_CALL = )JS" + std::to_string(kMaxCallText) + R"JS(;
  var TOO_LARGE = )JS" + js_text(call_too_large_text()) + R"JS(;
  var stringify = JSON.stringify;
  var PromiseOf = Promise;
  var callbacks = new Map();
  var nextCallback = 1;
  function invoke(cmd, args) {
    if (typeof cmd !== 'string') return PromiseOf.reject('the command name must be a string');
    // The message goes as JSON text, which the native side reads without converting a script
    // value.
    try {
      var argsText = args === undefined || args === null ? 'null' : stringify(args);
      if (argsText === undefined) return PromiseOf.reject('the arguments of a command must be an object');
      var message = '{"cmd":' + stringify(cmd) + ',"args":' + argsText + '}';
      // Every UTF-16 unit takes at least one byte in UTF-8: a text this long is refused without
      // being converted. The extension counts the bytes of the others.
      if (message.length > MAX_CALL) return PromiseOf.reject(TOO_LARGE);
      return new PromiseOf(function (resolve, reject) {
        post(message, function (value) { resolve(value === undefined ? null : value); },
             function (error) { reject(String(error)); });
      });
    } catch (error) {
      return PromiseOf.reject(String(error));
    }
  }
  function callback(fn) {
    if (typeof fn !== 'function') throw new TypeError('callback needs a function');
    var id = nextCallback++;
    callbacks.set(id, fn);
    return id;
  }
  function uncallback(id) { callbacks.delete(id); }
  function dispatch(id, event) {
    var fn = callbacks.get(id);
    if (fn) { try { fn(event); } catch (error) { setTimeout(function () { throw error; }); } }
  }
  Object.defineProperty(window, '__rururavIpc', {
    value: Object.freeze({ invoke: invoke, callback: callback, uncallback: uncallback }),
    writable: false, enumerable: false, configurable: false
  });
  var schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var path = event.composedPath ? event.composedPath() : [];
    var link = null;
    for (var i = 0; i < path.length; i++) {
      var node = path[i];
      if (node && node.nodeType === 1 && String(node.nodeName).toUpperCase() === 'A') {
        link = node;
        break;
      }
    }
    if (!link || !link.href) return;
    if (!(link.target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    var url;
    try { url = new URL(link.href); } catch (error) { return; }
    if (schemes.indexOf(url.protocol) < 0) return;
    event.preventDefault();
    invoke('plugin:opener|open_url', { url: url.href }).catch(function () {});
  });
  // A page brought back from the engine's page cache is shown again without a new document: it
  // says so before the page's own listeners run, so that its calls count again.
  window.addEventListener('pageshow', function (event) {
    if (event.isTrusted && event.persisted) shown(dispatch);
  }, true);
  return dispatch;
})
)JS";
}

}  // namespace rururav::shell
