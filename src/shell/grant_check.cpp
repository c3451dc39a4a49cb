/*
 * Decides whether a page may make a call, by comparing origins and then matching the window label
 * against the grants. decide_call is the way in: it turns away unprefixed names, asks
 * is_local_page about the page, and only then walks the grants. is_local_page reduces both
 * addresses to scheme, host and port through origin_of, so letter case and a spelled-out default
 * port make no difference. No state is kept between calls.
 */
#include "shell/grant_check.hpp"

#include "base/text.hpp"

#include <glib.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace rururav::shell {

namespace {

struct UriFree {
    void operator()(GUri* uri) const noexcept { g_uri_unref(uri); }
};
using UriPtr = std::unique_ptr<GUri, UriFree>;

struct Origin {
    std::string scheme;
    std::string host;
    int port = -1;
};

int default_port(std::string_view scheme) noexcept {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return -1;
}

// Scheme and host lower-cased, port with the scheme's default filled in. No value for text that is
// not an absolute URI. Opaque URIs (data:, about:) parse with an empty host.
std::optional<Origin> origin_of(std::string_view uri_text) {
    // g_uri_parse reads up to a terminating NUL, which a string_view need not have.
    const std::string text(uri_text);
    UriPtr uri(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr));
    if (!uri) return std::nullopt;
    Origin origin;
    origin.scheme = ascii_lower(g_uri_get_scheme(uri.get()));
    const char* host = g_uri_get_host(uri.get());
    origin.host = ascii_lower(host ? host : "");
    origin.port = g_uri_get_port(uri.get());
    // GLib gives -1 when the address names no port. An http address without one thus gets 80 and
    // equals the same address with ":80"; a scheme without a default here keeps -1.
    if (origin.port < 0) origin.port = default_port(origin.scheme);
    return origin;
}

}  // namespace

bool is_local_page(std::string_view page_uri, std::string_view frontend_location,
                   const ShellOrigin& shell_origin) {
    const auto page = origin_of(page_uri);
    if (!page) return false;
    if (!shell_origin.scheme.empty() && page->scheme == ascii_lower(shell_origin.scheme) &&
        page->host == ascii_lower(shell_origin.host))
        return true;
    const auto frontend = origin_of(frontend_location);
    // Without a host, little more than the scheme would be left to compare, so such a frontend
    // location makes no page local.
    if (!frontend || frontend->host.empty()) return false;
    return page->scheme == frontend->scheme && page->host == frontend->host &&
           page->port == frontend->port;
}

bool label_matches(std::string_view pattern, std::string_view label) noexcept {
    return wildcard_match(pattern, label, true);
}

std::string not_allowed_message(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_message(std::string_view command) {
    return "Command " + std::string(command) + " not found";
}

GrantDecision decide_call(std::string_view command, std::string_view page_uri,
                          std::string_view window_label, const Context& context,
                          const ShellOrigin& shell_origin) {
    if (!command.starts_with("plugin:"))
        return {GrantVerdict::NotFound, not_found_message(command)};
    const bool local = is_local_page(page_uri, context.frontend_location, shell_origin);
    if (local) {
        // Several grants may name the same command; one matching pattern in any of them is enough.
        // A page that is not local skips the grants and gets the refusal below.
        for (const auto& grant : context.allowed_commands) {
            if (grant.command != command) continue;
            for (const auto& pattern : grant.window_patterns)
                if (label_matches(pattern, window_label)) return {GrantVerdict::Allowed, {}};
        }
    }
    return {GrantVerdict::NotAllowed, not_allowed_message(command)};
}

}  // namespace rururav::shell
