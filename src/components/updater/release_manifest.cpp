/*
 * Turns parsed JSON into a typed release manifest, stopping at the first problem with a message
 * that names the offending member. Small helpers fetch optional members and pass absence on as an
 * empty optional, so the caller decides whether absence is an error. Type checks come before the
 * version and date texts are interpreted, so a wrongly typed member is reported ahead of a
 * malformed version.
 */
#include "components/updater/release_manifest.hpp"

#include "components/updater/json_text.hpp"
#include "lib/curl/http.hpp"

namespace rururav::updater {

namespace {

// The member when present and not null.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    // The returned pointer refers into object, so it is valid only while that JSON value lives
    // unchanged.
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// Three outcomes: an error for a wrong type, an empty optional for an absent or null member, and
// otherwise a copy of the text. The where argument only labels the error.
Result<std::optional<std::string>> optional_string(const nlohmann::json& object,
                                                   std::string_view key, std::string_view where) {
    const nlohmann::json* value = member(object, key);
    if (!value) return std::optional<std::string>{};
    if (!value->is_string()) return fail(invalid_type_text(*value, "a string", where));
    return std::optional<std::string>(value->get<std::string>());
}

// A download URL must be an absolute URL; the text kept is the parser's.
Result<std::optional<std::string>> optional_url(const nlohmann::json& object, std::string_view key,
                                                std::string_view where) {
    auto text = optional_string(object, key, where);
    // Both an error and an absent member pass through unchanged; only real text reaches the URL
    // parser.
    if (!text || !*text) return text;
    auto url = http::parse_url(**text);
    if (!url) return fail("invalid URL at `" + std::string(where) + "`: " + url.error().message);
    return std::optional<std::string>(std::move(url->text));
}

// One bad entry rejects the whole table, even if it belongs to a platform the caller does not
// need. An empty object is accepted and gives an empty table.
Result<PlatformDownloads> read_platforms(const nlohmann::json& platforms) {
    if (!platforms.is_object()) return fail(invalid_type_text(platforms, "an object", "platforms"));
    PlatformDownloads out;
    for (const auto& [key, entry] : platforms.items()) {
        const std::string where = "platforms." + key;
        if (!entry.is_object()) return fail(invalid_type_text(entry, "an object", where));
        auto url = RURURAV_TRY(optional_url(entry, "url", where + ".url"));
        if (!url) return fail("missing field `url` at `" + where + "`");
        auto signature = RURURAV_TRY(optional_string(entry, "signature", where + ".signature"));
        if (!signature) return fail("missing field `signature` at `" + where + "`");
        out.emplace(key, ReleaseDownload{std::move(*url), std::move(*signature)});
    }
    return out;
}

}  // namespace

Result<ReleaseManifest> read_release_manifest(const nlohmann::json& manifest) {
    if (!manifest.is_object()) {
        return fail(invalid_type_text(manifest, "a release manifest object", {}));
    }

    // Members and their types first.
    const bool has_version = manifest.contains("version");
    const bool has_name = manifest.contains("name");
    if (has_version && has_name) return fail(std::string("duplicate field `version`"));
    if (!has_version && !has_name) return fail(std::string("missing field `version`"));
    const std::string_view version_key = has_version ? "version" : "name";
    const nlohmann::json& version_value = manifest.at(version_key);
    if (!version_value.is_string()) {
        return fail(invalid_type_text(version_value, "a semantic version string", version_key));
    }
    auto notes = RURURAV_TRY(optional_string(manifest, "notes", "notes"));
    auto pub_date_text = RURURAV_TRY(optional_string(manifest, "pub_date", "pub_date"));
    std::optional<PlatformDownloads> platforms;
    if (const nlohmann::json* value = member(manifest, "platforms")) {
        platforms = RURURAV_TRY(read_platforms(*value));
    }
    // These two are read even when platforms is present, so a wrong type here fails the manifest
    // although the values then go unused.
    auto url = RURURAV_TRY(optional_url(manifest, "url", "url"));
    auto signature = RURURAV_TRY(optional_string(manifest, "signature", "signature"));

    ReleaseManifest out;
    // This view points into the manifest's own string, so dropping prefixes copies nothing;
    // "v1.2.0" becomes "1.2.0".
    std::string_view version_text = version_value.get_ref<const std::string&>();
    while (version_text.starts_with('v')) version_text.remove_prefix(1);
    out.version = RURURAV_TRY(parse_version(version_text));
    out.notes = std::move(notes);

    if (pub_date_text) {
        auto date = parse_rfc3339(*pub_date_text);
        if (!date) return fail("invalid value for `pub_date`: " + date.error().message);
        out.pub_date = *date;
    }

    // An empty platforms object still selects the table form; only an absent or null one falls
    // back to url and signature.
    if (platforms) {
        out.downloads = std::move(*platforms);
    } else {
        if (!url) return fail(std::string("the `url` field was not set on the updater response"));
        if (!signature) {
            return fail(std::string("the `signature` field was not set on the updater response"));
        }
        out.downloads = ReleaseDownload{std::move(*url), std::move(*signature)};
    }
    return out;
}

}  // namespace rururav::updater
