#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "components/updater/rfc3339.hpp"
#include "components/updater/version.hpp"

namespace rururav::updater {

// One downloadable release package: its absolute URL and the base64 text of its minisign
// signature file.
struct ReleaseDownload {
    std::string url;
    std::string signature;
    friend bool operator==(const ReleaseDownload&, const ReleaseDownload&) = default;
};

// Static form: downloads listed by platform key ("linux-x86_64-deb", ...).
using PlatformDownloads = std::map<std::string, ReleaseDownload, std::less<>>;

// What the update endpoint answers with, once read. The download is either the one for whichever
// platform asked (dynamic form) or a table by platform key (static form).
struct ReleaseManifest {
    Version version;
    std::optional<std::string> notes;
    std::optional<DateTime> pub_date;
    std::variant<ReleaseDownload, PlatformDownloads> downloads;
};

// Reads a release manifest in this order: members and their types (a missing "version", both
// "version" and "name", a member of the wrong type), the version (leading "v" characters dropped),
// "pub_date" as RFC 3339, then the form: "platforms" when present, else "url" and "signature".
// Members given as null count as absent; unknown members are ignored.
[[nodiscard]] Result<ReleaseManifest> read_release_manifest(const nlohmann::json& manifest);

}  // namespace rururav::updater
