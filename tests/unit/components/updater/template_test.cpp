/*
 * Checks how an endpoint URL is filled in from the version, target, architecture and bundle type.
 * Each variable may be written with plain braces or with percent-encoded ones, and the version is
 * escaped before it goes in.
 */
#include "components/updater/template.hpp"

#include <gtest/gtest.h>

namespace rururav::updater {
namespace {

TEST(EndpointTemplate, FillsBothFormsOfEveryVariable) {
    const TemplateValues values{"1.3.2", "linux", "x86_64", "deb"};
    struct Case {
        const char* url;
        const char* expected;
    };
    // The two forms may be mixed and repeated in one URL, even side by side:
    // "{{arch}}%7B%7Barch%7D%7D" becomes "x86_64x86_64".
    const Case cases[] = {
        {"https://h/functions/v1/"
         "bridge-update?target={{target}}&arch={{arch}}&current_version={{current_version}}",
         "https://h/functions/v1/bridge-update?target=linux&arch=x86_64&current_version=1.3.2"},
        {"https://h/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D/"
         "%7B%7Bbundle_type%7D%7D",
         "https://h/linux/x86_64/1.3.2/deb"},
        {"https://h/%7B%7Btarget%7D%7D?t={{target}}&b={{bundle_type}}",
         "https://h/linux?t=linux&b=deb"},
        {"https://h/?a={{arch}}&again={{arch}}%7B%7Barch%7D%7D",
         "https://h/?a=x86_64&again=x86_64x86_64"},
        // Only the exact forms count: lower-case escapes and single braces stay as written.
        {"https://h/%7b%7btarget%7d%7d?x={target}&y={{ target }}",
         "https://h/%7b%7btarget%7d%7d?x={target}&y={{ target }}"},
        {"https://h/plain", "https://h/plain"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fill_endpoint_template(c.url, values), c.expected) << c.url;
}

TEST(EndpointTemplate, VersionIsPercentEncoded) {
    struct Case {
        std::string version;
        const char* encoded;
    };
    // '+', control characters, 0x7f and bytes from 0x80 up are escaped. Space, '~' and the URL
    // characters "%/?&=" pass through as they are, so this is not a general URL encoder.
    const Case cases[] = {
        {"1.3.2", "1.3.2"},
        {"1.3.2+7", "1.3.2%2B7"},
        {"1.4.0-beta.1+build.5", "1.4.0-beta.1%2Bbuild.5"},
        {std::string("a\x01\x1f\x7f b~\x80\xff", 9), "a%01%1F%7F b~%80%FF"},
        {"%/?&=", "%/?&="},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_version_for_url(c.version), c.encoded);

    // Both forms must receive the escaped version: many servers decode a bare '+' in a query as a
    // space, turning 1.3.2+7 into "1.3.2 7".
    const TemplateValues values{"1.3.2+7", "linux", "x86_64", "unknown"};
    EXPECT_EQ(fill_endpoint_template(
                  "https://h/%7B%7Bcurrent_version%7D%7D?v={{current_version}}&b={{bundle_type}}",
                  values),
              "https://h/1.3.2%2B7?v=1.3.2%2B7&b=unknown");
}

TEST(EndpointTemplate, ReplacesOneVariableAfterAnother) {
    // Replacement is sequential in the fixed order, so only later variables see earlier values.
    const TemplateValues values{"1.0.0", "{{arch}}", "x86_64", "deb"};
    // Target is filled first and leaves "{{arch}}", which the later arch step turns into x86_64.
    // Bundle type comes after target, so the "{{target}}" it brings in stays.
    EXPECT_EQ(fill_endpoint_template("https://h/?t={{target}}", values), "https://h/?t=x86_64");
    const TemplateValues later{"1.0.0", "linux", "x86_64", "{{target}}"};
    EXPECT_EQ(fill_endpoint_template("https://h/?b={{bundle_type}}", later),
              "https://h/?b={{target}}");
}

}  // namespace
}  // namespace rururav::updater
