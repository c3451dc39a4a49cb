#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "components/updater/config.hpp"
#include "components/updater/package_kind.hpp"
#include "components/updater/rfc3339.hpp"
#include "components/updater/version.hpp"
#include "lib/curl/http.hpp"

namespace rururav::updater {

// What the updater knows about the running program.
struct UpdaterEnv {
    Version version;                    // the running application's version
    std::filesystem::path executable;   // the program's executable, or the AppImage file
    std::optional<PackageKind> kind;    // from the executable's mark; none when unmarked
};

// A newer release usable on this platform, as found by a check. Self-contained: the download and
// installation work from it alone, on any thread.
struct UpdateRecord {
    std::string version;          // the release's version, normalised (no leading "v")
    std::string current_version;  // the running version
    std::optional<std::string> notes;
    std::optional<DateTime> pub_date;
    std::string download_url;
    std::string signature;        // base64 text of the minisign signature file
    nlohmann::json raw_json;      // the release manifest as received
    UpdaterConfig config;         // with the public key
    UpdaterEnv env;
    http::ClientOptions client_options;  // the request settings the check used
};

inline constexpr std::string_view kNoEndpointsText = "Updater does not have any endpoints set.";
inline constexpr std::string_view kNoValidReleaseText =
    "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view kDefaultCaFile = "/etc/ssl/certs/ca-certificates.crt";
inline constexpr std::string_view kDefaultCaDir = "/etc/ssl/certs";

// The check's refusal of an answer larger than kMaxCheckAnswerBytes.
[[nodiscard]] std::string check_answer_too_large_text();

// The platform keys a static release manifest is searched with, in order:
// "linux-x86_64-<kind>" (only when there is a kind), then "linux-x86_64".
[[nodiscard]] std::vector<std::string> platform_keys(std::optional<PackageKind> kind);

// The running program's environment: the version given, the AppImage file the program runs from
// (running_appimage; an APPIMAGE merely inherited from another program does not count), otherwise
// /proc/self/exe; the kind from this executable's mark.
[[nodiscard]] Result<UpdaterEnv> current_updater_env(std::string_view version_text);

// The self-updater's check. Built anew for each use and holds no state between uses; a check is
// blocking and runs on the calling thread (the update task's worker). Copyable; not shared between
// threads while a check runs.
class Updater {
public:
    // Fails with kNoEndpointsText for an empty endpoint list, with the version parser's text for a
    // bad version, and with the file system's text when the executable cannot be determined.
    [[nodiscard]] static Result<Updater> create(UpdaterConfig config,
                                                std::string_view version_text);
    // As above with the environment given (no lookup of the executable or the mark).
    [[nodiscard]] static Result<Updater> create(UpdaterConfig config, UpdaterEnv env);

    // Asks the endpoints in order. No value: no newer release (or the endpoint answered 204).
    // Errors carry the texts of the URL parser, the HTTP client, the JSON reader, the release
    // manifest reader or the fixed texts above.
    [[nodiscard]] Result<std::optional<UpdateRecord>> check() const;

    // The HTTP settings of update requests, also for the download: User-Agent, validation switches,
    // certificate locations (SSL_CERT_FILE / SSL_CERT_DIR when set, otherwise the system defaults,
    // read from the environment at each call and never written to it), and redirects followed only
    // to https addresses unless insecure transport is allowed.
    [[nodiscard]] http::ClientOptions client_options() const;

    [[nodiscard]] const UpdaterConfig& config() const noexcept { return m_config; }
    [[nodiscard]] const UpdaterEnv& env() const noexcept { return m_env; }

private:
    Updater(UpdaterConfig config, UpdaterEnv env)
        : m_config(std::move(config)), m_env(std::move(env)) {}

    UpdaterConfig m_config;
    UpdaterEnv m_env;
};

}  // namespace rururav::updater
