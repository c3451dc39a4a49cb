#pragma once

#include <string>
#include <string_view>

namespace rururav::updater {

// The values put into an endpoint template for one request.
struct TemplateValues {
    std::string current_version;  // semantic-version text, not yet encoded
    std::string target;           // "linux"
    std::string arch;             // "x86_64"
    std::string bundle_type;      // the package kind's name
};

// Percent-encodes the version for a URL: control bytes, DEL, "+" and every byte from 0x80 up become
// %XX with upper-case hex digits; all other bytes stay.
[[nodiscard]] std::string encode_version_for_url(std::string_view version);

// Replaces every occurrence of each variable in the URL's text form, the percent-encoded form
// ("%7B%7Bname%7D%7D", how braces in a path are written) first, then the written form
// ("{{name}}", how they stay in a query); in each form current_version, target, arch, bundle_type.
// The version is encoded with encode_version_for_url.
[[nodiscard]] std::string fill_endpoint_template(std::string_view url_text,
                                                 const TemplateValues& values);

}  // namespace rururav::updater
