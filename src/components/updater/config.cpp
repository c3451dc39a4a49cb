/*
 * Turns the updater section of a JSON document into an UpdaterConfig and stops at the first value
 * it cannot accept. Endpoints are read first, then the key, then the switches; the https rule
 * comes last because it needs both the endpoints and a switch.
 */
#include "components/updater/config.hpp"

#include <array>

#include "components/updater/json_text.hpp"
#include "lib/curl/http.hpp"

namespace rururav::updater {

namespace {

// Reads one switch from either spelling; null counts as absent.
Result<bool> read_switch(const nlohmann::json& section, std::string_view camel,
                         std::string_view kebab) {
    bool value = false;
    // Both spellings are visited and combined with "or": false in camelCase and true in kebab-case
    // gives true. A non-boolean under the second spelling is refused even when the first was
    // already true.
    for (const std::string_view key : std::array{camel, kebab}) {
        const auto it = section.find(key);
        if (it == section.end() || it->is_null()) continue;
        if (!it->is_boolean()) return fail(invalid_type_text(*it, "a boolean", key));
        value = value || it->get<bool>();
    }
    return value;
}

}  // namespace

Result<UpdaterConfig> parse_updater_config(const nlohmann::json& section) {
    if (!section.is_object()) {
        return fail(invalid_type_text(section, "the updater settings object", {}));
    }
    UpdaterConfig config;
    bool any_insecure_endpoint = false;

    // Missing or null endpoints leave the list empty, which is no error here.
    if (const auto it = section.find("endpoints"); it != section.end() && !it->is_null()) {
        if (!it->is_array()) return fail(invalid_type_text(*it, "a list of URLs", "endpoints"));
        for (const auto& entry : *it) {
            if (!entry.is_string()) {
                return fail(invalid_type_text(entry, "a URL string", "endpoints"));
            }
            auto url = http::parse_url(entry.get_ref<const std::string&>());
            if (!url) return fail("invalid updater endpoint: " + url.error().message);
            config.endpoints.push_back(std::move(url->text));
            // Only noted, not refused, since the switch that may allow such an endpoint has not
            // been read yet.
            if (url->scheme != "https") any_insecure_endpoint = true;
        }
    }
    // Unlike the endpoints, the key is mandatory: absent gives the missing-field text, and null is
    // refused as a wrong type. Its content is not decoded here, so a malformed key passes this
    // point.
    const auto pubkey = section.find("pubkey");
    if (pubkey == section.end()) return fail(std::string("missing field `pubkey`"));
    if (!pubkey->is_string()) return fail(invalid_type_text(*pubkey, "a string", "pubkey"));
    config.pubkey = pubkey->get<std::string>();

    const bool insecure = RURURAV_TRY(read_switch(section, "dangerousInsecureTransportProtocol",
                                                  "dangerous-insecure-transport-protocol"));
    const bool certs = RURURAV_TRY(
        read_switch(section, "dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs"));
    const bool hosts = RURURAV_TRY(read_switch(section, "dangerousAcceptInvalidHostnames",
                                               "dangerous-accept-invalid-hostnames"));
    config.dangerous_insecure_transport_protocol = insecure;
    config.dangerous_accept_invalid_certs = certs;
    config.dangerous_accept_invalid_hostnames = hosts;

    // Checked once the switch is known, whatever the key order.
    if (any_insecure_endpoint && !config.dangerous_insecure_transport_protocol) {
        return fail(std::string(kInsecureEndpointText));
    }
    return config;
}

}  // namespace rururav::updater
