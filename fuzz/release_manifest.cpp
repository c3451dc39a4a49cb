// The update check's decision over an endpoint's answer: the body as JSON, the release manifest
// read from it, the download chosen for this platform and the version rule against the running
// version. The first input byte picks the package kind and the running version; the rest is the
// body.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/text.hpp"
#include "components/updater/check.hpp"
#include "components/updater/json_text.hpp"
#include "components/updater/release_manifest.hpp"
#include "fuzz_support.hpp"
#include "lib/curl/http.hpp"

using rururav::fuzz::require;
namespace updater = rururav::updater;

namespace {

constexpr std::optional<updater::PackageKind> kKinds[] = {
    std::nullopt, updater::PackageKind::Deb, updater::PackageKind::Rpm,
    updater::PackageKind::AppImage};
constexpr const char* kCurrentVersions[] = {"1.3.2", "0.0.0", "1.3.2-beta.1", "1.3.2+build.7"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::optional<updater::PackageKind> kind = kKinds[data[0] & 3U];
    auto current = updater::parse_version(kCurrentVersions[(data[0] >> 2) & 3U]);
    require(current.has_value(), "the running versions are valid");
    const std::string_view body = rururav::fuzz::as_text(data + 1, size - 1);

    auto json = updater::parse_json(body);
    if (!json) {
        // The reader's message is shown to the user; it must be text whatever the body was.
        require(rururav::is_valid_utf8(json.error().message), "JSON error text is UTF-8");
        return 0;
    }
    auto manifest = updater::read_release_manifest(*json);
    if (!manifest) return 0;

    require(updater::parse_version(manifest->version.to_string()).value_or(updater::Version{}) ==
                manifest->version,
            "the release's version prints back to itself");
    if (manifest->pub_date) {
        auto date = updater::parse_rfc3339(manifest->pub_date->to_string());
        require(date && *date == *manifest->pub_date, "the publication date prints back");
    }

    std::optional<updater::ReleaseDownload> download;
    if (const auto* dynamic = std::get_if<updater::ReleaseDownload>(&manifest->downloads)) {
        download = *dynamic;
    } else {
        const auto& platforms = std::get<updater::PlatformDownloads>(manifest->downloads);
        for (const std::string& key : updater::platform_keys(kind)) {
            if (const auto it = platforms.find(key); it != platforms.end()) {
                download = it->second;
                break;
            }
        }
    }
    if (!download) return 0;
    require(!download->url.empty(), "a chosen download has a URL");
    require(rururav::http::parse_url(download->url).has_value(), "the URL kept is absolute");

    const bool newer = updater::is_newer(manifest->version, *current);
    require(!newer || manifest->version.to_string() != current->to_string(),
            "the same version is never newer");
    return 0;
}
