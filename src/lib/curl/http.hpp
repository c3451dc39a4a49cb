#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace rururav::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Settings of one blocking HTTP client (libcurl underneath). Defaults are libcurl's own: no
// time-out, no user agent, proxies from the environment, no redirects followed.
struct ClientOptions {
    std::string user_agent;                // empty: no User-Agent header
    bool verify_peer = true;               // TLS certificate validation
    bool verify_host = true;               // TLS host-name validation
    std::optional<long> timeout_ms;        // whole-request limit
    std::string ca_file;                   // empty: libcurl's built-in default
    std::string ca_path;                   // empty: libcurl's built-in default
    bool follow_redirects = false;
    bool redirects_https_only = false;     // when following, only to https addresses
    bool https_only = false;               // only https, for the request and every redirect
    // Most bytes of a response body: a larger announced Content-Length ends the transfer before
    // the body, more bytes received end it at once. The failure's code is kBodyTooLarge.
    std::optional<std::uint64_t> max_body_bytes;
    // "host:port:address" entries: that host and port are reached at that address only (an IPv6
    // address in brackets), never through a proxy.
    std::vector<std::string> pinned_addresses;
};

// Error code of a transfer ended by ClientOptions::max_body_bytes.
inline constexpr int kBodyTooLarge = 63;
// Error code of a redirect refused because it does not lead to an https address.
inline constexpr int kRedirectRefused = 1;

struct ResponseHead {
    long status = 0;
    Headers headers;  // as received, names in their original case

    // The first header of that name (compared without regard to case).
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct Response {
    ResponseHead head;
    std::string body;
};

// Called once the status line and headers have arrived; returning false aborts the transfer.
using HeadCallback = std::function<bool(const ResponseHead&)>;
// Called for each piece of the body as it arrives; returning false aborts the transfer.
using ChunkCallback = std::function<bool(std::span<const std::uint8_t>)>;

// One blocking HTTP client. Not thread-safe: use one per thread. Requests block the calling thread.
class Client {
public:
    [[nodiscard]] static Result<Client> create(ClientOptions options = {});
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    // GET, whole body in memory.
    [[nodiscard]] Result<Response> get(const std::string& url, const Headers& headers = {});

    // GET, body streamed to on_chunk. Errors carry libcurl's text.
    [[nodiscard]] Result<ResponseHead> get_streaming(const std::string& url, const Headers& headers,
                                                     const HeadCallback& on_head,
                                                     const ChunkCallback& on_chunk);

private:
    struct Impl;
    explicit Client(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// An absolute URL as libcurl's URL parser reads it.
struct Url {
    std::string text;    // the parser's text form of the whole URL
    std::string scheme;  // lower case
    std::string host;
};

// Parses an absolute URL (a scheme is required). Errors carry the URL parser's text.
[[nodiscard]] Result<Url> parse_url(std::string_view text);

// The standard reason phrase of an HTTP status code ("Not Found" for 404), or "" when unknown.
[[nodiscard]] std::string_view reason_phrase(long status) noexcept;

}  // namespace rururav::http
