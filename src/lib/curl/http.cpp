/*
 * Performs HTTP GET requests over a reusable libcurl handle and takes URLs apart with curl's own
 * parser. get_streaming sets the handle up afresh, then curl calls on_header_line for the lines of
 * the head and on_body for the pieces of the body; both work on a Transfer on get_streaming's
 * stack. The caller gets the head before the first piece of body, or after the transfer when no
 * body came. get takes the same path and gathers the body into a string. After a failure the
 * Transfer's flags are looked at along with curl's code, since they know why a callback stopped.
 */
#include "lib/curl/http.hpp"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

namespace rururav::http {

namespace {

// The portable image is built against an older libcurl (7.74) than the packages: what it lacks is
// said here the older way, which the newer libraries still understand.
#ifndef CURL_WRITEFUNC_ERROR
constexpr std::size_t CURL_WRITEFUNC_ERROR = 0xFFFFFFFF;  // any count but the one given is an error
#endif
// The protocols a transfer (or, with `redirects`, where it is redirected) may use.
void allow_protocols(CURL* easy, bool redirects, bool https_only) {
#if LIBCURL_VERSION_NUM >= 0x075500  // 7.85: protocols by name
    curl_easy_setopt(easy, redirects ? CURLOPT_REDIR_PROTOCOLS_STR : CURLOPT_PROTOCOLS_STR,
                     https_only ? "https" : "http,https");
#else
    // curl_easy_setopt is variadic and reads this option as a long, so the mask must have exactly
    // that type.
    curl_easy_setopt(easy, redirects ? CURLOPT_REDIR_PROTOCOLS : CURLOPT_PROTOCOLS,
                     https_only ? long{CURLPROTO_HTTPS} : long{CURLPROTO_HTTP | CURLPROTO_HTTPS});
#endif
}
#if LIBCURL_VERSION_NUM >= 0x075000  // 7.80: texts of URL errors
std::string url_error_text(CURLUcode rc) { return curl_url_strerror(rc); }
#else
std::string url_error_text(CURLUcode rc) {
    return "Malformed URL (URL error " + std::to_string(static_cast<int>(rc)) + ")";
}
#endif

// Client::create and parse_url both come here first, so whichever is used first initialises the
// library; call_once makes concurrent callers wait until that is done.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

// The line end goes too, because curl passes header lines with it: " text/html\r\n" becomes
// "text/html". Text of nothing but blanks becomes an empty string.
std::string trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return std::string(s);
}

// These codes share one field with the plain CURLcode values that get_streaming returns, so they
// have to be the same numbers.
static_assert(kBodyTooLarge == CURLE_FILESIZE_EXCEEDED);
static_assert(kRedirectRefused == CURLE_UNSUPPORTED_PROTOCOL);

// State of one get_streaming call, which both curl callbacks reach through their user pointer. The
// caller's callbacks are held by pointer and so must live until that call returns. The two flags
// record why a callback stopped the transfer, as curl reports just a write error for either
// reason.
struct Transfer {
    CURL* easy = nullptr;
    ResponseHead head;
    bool head_done = false;
    bool aborted_by_caller = false;
    std::optional<std::uint64_t> max_body;
    // Bytes accepted so far. It never exceeds max_body when that is set, which keeps the
    // subtraction in on_body from wrapping.
    std::uint64_t received = 0;
    bool too_large = false;
    const HeadCallback* on_head = nullptr;
    const ChunkCallback* on_chunk = nullptr;

    // Gives the head to the caller at most once per response; later calls return true without
    // asking again. An empty callback counts as consent. False means the caller refused, and the
    // flag is then already set.
    bool deliver_head() {
        if (head_done) return true;
        head_done = true;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &head.status);
        if (on_head && *on_head && !(*on_head)(head)) {
            aborted_by_caller = true;
            return false;
        }
        return true;
    }
};

// Curl ends the transfer when the returned count differs from the one given, so 0 reports a failed
// allocation and n accepts the line. The data has no terminating zero, hence the view with a
// length. Lines without a colon, such as the blank one that ends the head, are accepted and
// ignored.
size_t on_header_line(char* data, size_t size, size_t count, void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    try {
        if (line.starts_with("HTTP/")) {
            // A new response (after a redirect or a 100 Continue): start over.
            t->head.headers.clear();
            t->head_done = false;
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            // Only the first colon divides: "Location: /a:b" gives "Location" and "/a:b". Repeated
            // names stay separate entries, in the order they arrived.
            t->head.headers.emplace_back(trim_ascii(line.substr(0, colon)),
                                         trim_ascii(line.substr(colon + 1)));
        }
    } catch (...) {
        return 0;
    }
    return n;
}

// Returns n to go on or CURL_WRITEFUNC_ERROR to stop. Each way of stopping sets a flag first,
// which get_streaming turns into the error it reports.
size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    try {
        if (!t->deliver_head()) return CURL_WRITEFUNC_ERROR;
        // Compares with what is left instead of adding, so no sum can overflow. With a limit of
        // 100 and 60 received, a piece of 40 passes and one of 41 is refused before any of it
        // reaches on_chunk.
        if (t->max_body && n > *t->max_body - t->received) {
            t->too_large = true;
            return CURL_WRITEFUNC_ERROR;
        }
        t->received += n;
        if (t->on_chunk && *t->on_chunk &&
            !(*t->on_chunk)(std::span(reinterpret_cast<const std::uint8_t*>(data), n))) {
            t->aborted_by_caller = true;
            return CURL_WRITEFUNC_ERROR;
        }
    } catch (...) {
        // An exception from the caller's callback cannot pass through curl's C code, so it ends
        // the transfer as an abort and its text is dropped.
        t->aborted_by_caller = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

}  // namespace

// Names match regardless of case. Comparing the sizes first also keeps strncasecmp inside both
// strings, since name need not end in a zero. Of repeated headers the first one wins; a header
// without a value gives an empty string, not nullopt.
std::optional<std::string> ResponseHead::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key.size() == name.size() && strncasecmp(key.data(), name.data(), key.size()) == 0)
            return value;
    }
    return std::nullopt;
}

// The handle stays between requests, so curl can reuse its connections. The options are kept
// beside it because get_streaming resets the handle and applies them again each time.
struct Client::Impl {
    ClientOptions options;
    std::unique_ptr<CURL, EasyDeleter> easy;
};

Client::Client(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
// The moves and the destructor are defined after Impl, since unique_ptr can delete only a complete
// type. A moved-from Client has no Impl, so it may only be assigned to or destroyed.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Client::create(ClientOptions options) {
    // Has to precede curl_easy_init, which would otherwise do the global initialisation itself,
    // outside the once_flag.
    global_init();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return fail("failed to initialise the HTTP client");
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    impl->easy = std::move(easy);
    return Client(std::move(impl));
}

// Blocks until the transfer ends. Calls on one Client share its handle, so they must not overlap
// or start from inside a callback. Only a failed transfer is an error: a 404 comes back as a
// normal head, and the caller has to look at its status.
Result<ResponseHead> Client::get_streaming(const std::string& url, const Headers& headers,
                                           const HeadCallback& on_head,
                                           const ChunkCallback& on_chunk) {
    CURL* easy = m_impl->easy.get();
    const ClientOptions& o = m_impl->options;
    // Clears the previous request's options, among them pointers to that call's locals, but keeps
    // open connections. Whatever a request needs must therefore be set again below.
    curl_easy_reset(easy);

    char errbuf[CURL_ERROR_SIZE] = {};
    Transfer transfer;
    transfer.easy = easy;
    transfer.on_head = &on_head;
    transfer.on_chunk = &on_chunk;
    transfer.max_body = m_impl->options.max_body_bytes;

    std::unique_ptr<curl_slist, SlistDeleter> list;
    for (const auto& [name, value] : headers) {
        const std::string line = name + ": " + value;
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (!grown) return fail("out of memory building request headers");
        // The append returns the head of the same list, or null with the old list intact. The old
        // pointer is let go only after success, and without freeing it, because grown still
        // contains those nodes.
        list.release();
        list.reset(grown);
    }

    std::unique_ptr<curl_slist, SlistDeleter> pinned;
    for (const auto& entry : m_impl->options.pinned_addresses) {
        curl_slist* grown = curl_slist_append(pinned.get(), entry.c_str());
        if (!grown) return fail("out of memory building the pinned addresses");
        pinned.release();
        pinned.reset(grown);
    }

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // The entries have curl's HOST:PORT:ADDRESS form. Proxies are switched off with them, because
    // a proxy would look the host name up itself and the pinned address would go unused. Curl does
    // not copy this list or the header list, so both must live until curl_easy_perform returns.
    if (pinned) {
        curl_easy_setopt(easy, CURLOPT_RESOLVE, pinned.get());
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    }
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    // Keeps curl from using signals for its timeouts, which does not go together with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header_line);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    if (list) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list.get());
    if (!o.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, o.user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, o.verify_peer ? 1L : 0L);
    // 2 is curl's value for checking the certificate's name against the host.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, o.verify_host ? 2L : 0L);
    // This limit covers the whole transfer, body and redirects included, not just the connecting.
    if (o.timeout_ms) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, *o.timeout_ms);
    if (!o.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, o.ca_file.c_str());
    if (!o.ca_path.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, o.ca_path.c_str());
    if (o.https_only) allow_protocols(easy, false, true);
    if (o.follow_redirects) {
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
        // Redirects get an explicit list even when the first address has none: https alone if
        // either option asks for it, otherwise http and https.
        allow_protocols(easy, true, o.redirects_https_only || o.https_only);
    }
    // Lets curl refuse at once a body whose declared length is over the limit; on_body counts the
    // ones that declare none. The cap is needed because curl_off_t is signed. Curl takes 0 as no
    // limit, so in that case on_body alone refuses the first byte.
    if (o.max_body_bytes) {
        curl_easy_setopt(
            easy, CURLOPT_MAXFILESIZE_LARGE,
            static_cast<curl_off_t>(std::min<std::uint64_t>(*o.max_body_bytes, INT64_MAX)));
    }

    const CURLcode rc = curl_easy_perform(easy);
    if (rc != CURLE_OK) {
        // The flags come before the general text, because curl's code would only say that writing
        // failed. Both conditions need max_body_bytes to be set, so it can be dereferenced here.
        if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
            return fail("the response body is larger than " + std::to_string(*o.max_body_bytes) +
                        " bytes", kBodyTooLarge);
        }
        if (transfer.aborted_by_caller) return fail("transfer aborted");
        // The same curl code also arises when the first address has a scheme that is not allowed.
        // No response has come then and the status is still 0, so only a 3xx status marks a
        // refused redirect.
        long last_status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &last_status);
        if (rc == CURLE_UNSUPPORTED_PROTOCOL && o.follow_redirects && last_status >= 300 &&
            last_status <= 399) {
            // The redirect was not followed: curl's effective URL is where it led.
            char* target = nullptr;
            curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &target);
            return fail("a redirect to " + std::string(target ? target : "another address") +
                        " was refused: only https addresses are followed", kRedirectRefused);
        }
        std::string text = curl_easy_strerror(rc);
        if (errbuf[0] != '\0') {
            text += ": ";
            text += errbuf;
            while (!text.empty() && text.back() == '\n') text.pop_back();
        }
        return fail(std::move(text), static_cast<int>(rc));
    }
    // A response without a body never reached on_body.
    if (!transfer.deliver_head()) return fail("transfer aborted");
    // Trailers sent after a chunked body are collected as well, so this head can hold more headers
    // than on_head saw.
    return std::move(transfer.head);
}

// The whole body is held in memory, bounded only by max_body_bytes. After a failure the part
// already received is dropped and just the error returns.
Result<Response> Client::get(const std::string& url, const Headers& headers) {
    Response response;
    auto head = get_streaming(url, headers, {}, [&](std::span<const std::uint8_t> piece) {
        response.body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return true;
    });
    if (!head) return std::unexpected(std::move(head.error()));
    response.head = std::move(*head);
    return response;
}

Result<Url> parse_url(std::string_view text) {
    global_init();
    // curl_url_set takes a C string and would stop at the zero, parsing only the text before it.
    if (text.find('\0') != std::string_view::npos) return fail("Malformed input to a URL function");
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle) return fail("Out of memory");
    const std::string owned(text);
    // With no flags set curl does not guess a scheme: "host/path" fails instead of being taken as
    // http.
    if (const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), 0);
        rc != CURLUE_OK)
        return fail(url_error_text(rc), static_cast<int>(rc));
    Url url;
    for (auto [part, out] : {std::pair{CURLUPART_URL, &url.text},
                             std::pair{CURLUPART_SCHEME, &url.scheme},
                             std::pair{CURLUPART_HOST, &url.host}}) {
        char* value = nullptr;
        const CURLUcode rc = curl_url_get(handle.get(), part, &value, 0);
        if (rc == CURLUE_NO_HOST) continue;  // e.g. file:///path
        if (rc != CURLUE_OK) return fail(url_error_text(rc), static_cast<int>(rc));
        *out = value;
        curl_free(value);
    }
    return url;
}

// The views point to string literals, so they stay valid for good. A status not listed, such as
// 299, gives an empty view.
std::string_view reason_phrase(long status) noexcept {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "";
    }
}

}  // namespace rururav::http
