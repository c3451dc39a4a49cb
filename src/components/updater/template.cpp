/*
 * Fills the placeholders of an endpoint URL by plain text replacement, one pass over the whole
 * string for each placeholder spelling. Only the version is percent-encoded on the way in; the
 * other values go in as they are.
 */
#include "components/updater/template.hpp"

#include <array>
#include <utility>

namespace rururav::updater {

namespace {

// `from` must not be empty, since an empty one would match at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Continues behind the inserted text, so a value that itself contains `from` is not
        // matched again and the loop ends.
        pos += to.size();
    }
}

}  // namespace

std::string encode_version_for_url(std::string_view version) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(version.size());
    for (const char c : version) {
        // Where char is signed, bytes from 0x80 up would be negative and spoil both the
        // comparisons and the table index.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || byte == '+' || byte >= 0x80) {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0f];
        } else {
            out += c;
        }
    }
    return out;
}

std::string fill_endpoint_template(std::string_view url_text, const TemplateValues& values) {
    // Held in a local because the table below keeps only views of it.
    const std::string version = encode_version_for_url(values.current_version);
    const std::array<std::pair<std::string_view, std::string_view>, 8> replacements{{
        {"%7B%7Bcurrent_version%7D%7D", version},
        {"%7B%7Btarget%7D%7D", values.target},
        {"%7B%7Barch%7D%7D", values.arch},
        {"%7B%7Bbundle_type%7D%7D", values.bundle_type},
        {"{{current_version}}", version},
        {"{{target}}", values.target},
        {"{{arch}}", values.arch},
        {"{{bundle_type}}", values.bundle_type},
    }};
    std::string text(url_text);
    for (const auto& [from, to] : replacements) replace_all(text, from, to);
    return text;
}

}  // namespace rururav::updater
