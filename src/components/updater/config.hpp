#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace rururav::updater {

// The default of the package ceiling: 1 GiB.
inline constexpr std::uint64_t kDefaultMaxPackageBytes = std::uint64_t{1} << 30;
// Most bytes of the update check's answer.
inline constexpr std::uint64_t kMaxCheckAnswerBytes = std::uint64_t{1} << 20;

// The updater section of the compiled-in manifest. Read once while the application is built;
// immutable afterwards and safe to copy to any thread.
struct UpdaterConfig {
    // Endpoint URL templates in the URL parser's text form, tried in this order.
    std::vector<std::string> endpoints;
    // Base64 text of the minisign public-key file that signs releases.
    std::string pubkey;
    bool dangerous_insecure_transport_protocol = false;
    bool dangerous_accept_invalid_certs = false;
    bool dangerous_accept_invalid_hostnames = false;
    // Most bytes of an update package; not part of the manifest's section but a build setting,
    // which the application puts here from its context.
    std::uint64_t max_package_bytes = kDefaultMaxPackageBytes;
};

inline constexpr std::string_view kInsecureEndpointText =
    "The configured updater endpoint must use a secure protocol like `https`.";

// Reads the updater section (a JSON object). Keys are case-sensitive; unknown keys are ignored;
// each switch may be spelled in camelCase or kebab-case (either one set to true turns it on). Every
// endpoint must parse as an absolute URL, and must be https unless insecure transport is allowed;
// otherwise the refusal is kInsecureEndpointText. An empty endpoint list is accepted here and
// refused when the updater is obtained.
[[nodiscard]] Result<UpdaterConfig> parse_updater_config(const nlohmann::json& section);

}  // namespace rururav::updater
