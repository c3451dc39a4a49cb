// Endpoint templates: any URL text and any values (split at NUL bytes: URL, version, bundle type).
#include <cstddef>
#include <cstdint>
#include <string>

#include "components/updater/template.hpp"
#include "fuzz_support.hpp"

using rururav::fuzz::require;
namespace updater = rururav::updater;

namespace {

// What may stay unencoded in the version: printable ASCII except "+".
bool url_safe(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F || c == '+') return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = rururav::fuzz::split_parts(rururav::fuzz::as_text(data, size), 3);
    const std::string encoded = updater::encode_version_for_url(parts[1]);
    require(url_safe(encoded), "the encoded version is URL-safe");
    require(encoded.size() >= parts[1].size() && encoded.size() <= 3 * parts[1].size(),
            "each byte stays or becomes %XX");

    const updater::TemplateValues values{std::string(parts[1]), "linux", "x86_64",
                                         std::string(parts[2])};
    const std::string filled = updater::fill_endpoint_template(parts[0], values);
    // Without any variable in the URL, nothing changes.
    if (parts[0].find("{{") == std::string_view::npos &&
        parts[0].find("%7") == std::string_view::npos) {
        require(filled == parts[0], "a URL without variables stays as it is");
    }
    const std::string only_version =
        updater::fill_endpoint_template("{{current_version}}", values);
    // (A version that itself holds a variable is filled in further; the version is compiled in.)
    if (encoded.find("{{") == std::string::npos) {
        require(only_version == encoded, "the version is put in encoded");
    }
    return 0;
}
