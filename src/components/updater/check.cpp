/*
 * Asks the configured endpoints in order for a release manifest and turns the first readable one
 * into an UpdateRecord for this platform, or into no value when it offers nothing newer. Both
 * create() overloads refuse an empty endpoint list, so the loop in check() has at least one
 * endpoint to ask. Each pass of that loop either ends the check or moves on to the next endpoint;
 * the platform and the version are looked at only after the loop, on the one manifest that was
 * kept.
 */
#include "components/updater/check.hpp"

#include <cstdlib>
#include <span>

#include "base/own_process.hpp"
#include "components/updater/json_text.hpp"
#include "components/updater/release_manifest.hpp"
#include "components/updater/template.hpp"

namespace rururav::updater {

namespace {

constexpr std::string_view kTarget = "linux";
constexpr std::string_view kArch = "x86_64";
constexpr std::string_view kUserAgentName = "rururav-bridge-updater";

std::string env_or(const char* name, std::string_view fallback) {
    // Read only: the process environment is never written here, so other threads may run.
    const char* value = std::getenv(name);
    // Only an unset variable gives the fallback; one set to empty text counts as set. The value is
    // copied out at once, so the result does not depend on the environment's storage.
    return value ? std::string(value) : std::string(fallback);
}

// Joins the items for an error text: a and b become ["a", "b"], and an empty list becomes [].
// Nothing is escaped, so items containing quotes would read ambiguously.
std::string quoted_list(const std::vector<std::string>& items) {
    std::string text = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) text += ", ";
        text += '"';
        text += items[i];
        text += '"';
    }
    text += ']';
    return text;
}
}  // namespace

std::vector<std::string> platform_keys(std::optional<PackageKind> kind) {
    const std::string base = std::string(kTarget) + "-" + std::string(kArch);
    std::vector<std::string> keys;
    // The kind's own key must come first, because check() takes the first key it finds; the
    // general key is the fallback.
    if (kind) keys.push_back(base + "-" + std::string(package_kind_name(kind)));
    keys.push_back(base);
    return keys;
}

Result<UpdaterEnv> current_updater_env(std::string_view version_text) {
    UpdaterEnv env;
    env.version = RURURAV_TRY(parse_version(version_text));
    env.executable = RURURAV_TRY(program_file());
    env.kind = current_package_kind();
    return env;
}

Result<Updater> Updater::create(UpdaterConfig config, std::string_view version_text) {
    // Tested before the environment is looked up, so an empty list is reported even when the
    // version text is bad too.
    if (config.endpoints.empty()) return fail(std::string(kNoEndpointsText));
    auto env = RURURAV_TRY(current_updater_env(version_text));
    return Updater(std::move(config), std::move(env));
}

Result<Updater> Updater::create(UpdaterConfig config, UpdaterEnv env) {
    if (config.endpoints.empty()) return fail(std::string(kNoEndpointsText));
    return Updater(std::move(config), std::move(env));
}

http::ClientOptions Updater::client_options() const {
    http::ClientOptions options;
    options.user_agent = std::string(kUserAgentName) + "/" + m_env.version.to_string();
    // The configuration says what to accept and the client what to verify, hence the negations
    // here and below.
    options.verify_peer = !m_config.dangerous_accept_invalid_certs;
    options.verify_host = !m_config.dangerous_accept_invalid_hostnames;
    options.ca_file = env_or("SSL_CERT_FILE", kDefaultCaFile);
    options.ca_path = env_or("SSL_CERT_DIR", kDefaultCaDir);
    // A redirect must not lead from https to plain http: that would undo the endpoint rule.
    options.follow_redirects = true;
    options.redirects_https_only = !m_config.dangerous_insecure_transport_protocol;
    return options;
}

std::string check_answer_too_large_text() {
    return "the update endpoint's answer is larger than 1 MiB (" +
           std::to_string(kMaxCheckAnswerBytes) + " bytes), the most a release manifest may be";
}

Result<std::optional<UpdateRecord>> Updater::check() const {
    const http::ClientOptions options = client_options();
    // The 1 MiB ceiling goes on a copy: the unchanged options travel in the record to the
    // download, where packages may be far larger.
    http::ClientOptions check_options = options;
    check_options.max_body_bytes = kMaxCheckAnswerBytes;
    const http::Headers headers{{"Accept", "application/json"}};
    const TemplateValues values{m_env.version.to_string(), std::string(kTarget), std::string(kArch),
                                std::string(package_kind_name(m_env.kind))};

    std::optional<Error> last_error;
    std::optional<nlohmann::json> raw;
    std::optional<ReleaseManifest> manifest;
    for (const std::string& endpoint : m_config.endpoints) {
        // Endpoints are templates, so the address is parsed again once filled in. A failure here,
        // or in creating the client, returns from check() without trying later endpoints.
        const auto url = RURURAV_TRY(http::parse_url(fill_endpoint_template(endpoint, values)));
        auto client = RURURAV_TRY(http::Client::create(check_options));

        // Set once the final response's status line and headers have arrived, which tells a
        // transport failure apart from a body that broke off.
        std::optional<long> status;
        std::string body;
        auto head = client.get_streaming(
            url.text, headers,
            [&status](const http::ResponseHead& h) {
                status = h.status;
                return true;
            },
            [&body](std::span<const std::uint8_t> piece) {
                body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
                return true;
            });
        const bool success = status && *status >= 200 && *status <= 299;
        // An answer past the ceiling is refused (the transfer ended there) and ends the check.
        if (!head && head.error().code == http::kBodyTooLarge)
            return fail(check_answer_too_large_text());
        // A failed transfer has three outcomes. With no status, the error is remembered and the
        // next endpoint is asked. With a 2xx status other than 204, the body broke off and the
        // check ends with that error. With any other status, the next endpoint is asked and
        // nothing is remembered.
        if (!head) {
            if (!status) {
                last_error = head.error();
                continue;
            }
            if (success && *status != 204) return fail(head.error());
            continue;
        }
        // An endpoint that answers 204 settles the question: no update, no error, and later
        // endpoints are not asked.
        if (*status == 204) return std::optional<UpdateRecord>{};
        if (!success) continue;

        // A body that is not JSON ends the check, whereas JSON that does not read as a release
        // manifest only moves on to the next endpoint.
        auto json = parse_json(body);
        if (!json) return fail("error decoding response body: " + json.error().message);
        auto read = read_release_manifest(*json);
        if (!read) {
            last_error = read.error();
            continue;
        }
        // Forgets the failures of earlier endpoints; otherwise the test after the loop would
        // report one of them despite the good manifest.
        last_error.reset();
        raw = std::move(*json);
        manifest = std::move(*read);
        break;
    }

    // Statuses outside 2xx leave last_error alone. If the first endpoint is unreachable and the
    // second answers 404, the first one's transport error is returned; if both answer 404, the
    // fixed text below is.
    if (last_error) return fail(std::move(*last_error));
    if (!manifest) return fail(std::string(kNoValidReleaseText));

    // The download is chosen before the version rule, so a manifest without this platform fails
    // even when it offers nothing newer.
    ReleaseDownload download;
    // A manifest carries either one download, taken as it is without a platform lookup, or a map
    // searched by platform key.
    if (const auto* dynamic = std::get_if<ReleaseDownload>(&manifest->downloads)) {
        download = *dynamic;
    } else {
        const auto& platforms = std::get<PlatformDownloads>(manifest->downloads);
        const std::vector<std::string> keys = platform_keys(m_env.kind);
        bool found = false;
        for (const std::string& key : keys) {
            if (const auto it = platforms.find(key); it != platforms.end()) {
                download = it->second;
                found = true;
                break;
            }
        }
        if (!found) {
            return fail("None of the fallback platforms `" + quoted_list(keys) +
                        "` were found in the response `platforms` object");
        }
    }

    if (!is_newer(manifest->version, m_env.version)) return std::optional<UpdateRecord>{};

    UpdateRecord record;
    record.version = manifest->version.to_string();
    record.current_version = m_env.version.to_string();
    record.notes = std::move(manifest->notes);
    record.pub_date = manifest->pub_date;
    record.download_url = std::move(download.url);
    record.signature = std::move(download.signature);
    // raw and manifest are set together in the loop, so raw has a value whenever the manifest test
    // above was passed.
    record.raw_json = std::move(*raw);
    // Copied rather than moved: check() is const, and the Updater keeps its settings for another
    // call.
    record.config = m_config;
    record.env = m_env;
    record.client_options = options;
    return std::optional<UpdateRecord>(std::move(record));
}

}  // namespace rururav::updater
