/*
 * Checks how JSON text becomes a release manifest and which error text comes out when it does not.
 * Input passes through parse_json first and read_release_manifest second, so syntax errors belong
 * to the former and wrong members to the latter. The manifest's downloads are a variant: one
 * download for the dynamic form, or a map keyed by platform for the static form. Many cases
 * compare the whole message, so rewording an error in the reader means changing the tables here.
 */
#include "components/updater/release_manifest.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "components/updater/json_text.hpp"

namespace rururav::updater {
namespace {

using nlohmann::json;

// Records a failure and still returns a null value, because ASSERT_TRUE cannot be used in a
// function that returns something. A typing error in a case's JSON is thus reported here with its
// text, ahead of the manifest error that follows from it.
json parse(std::string_view text) {
    auto parsed = parse_json(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(json());
}

// Leading "v" letters are dropped, even two of them, so "vv1.4.0" reads as 1.4.0. The publication
// time keeps its +02:00 offset instead of being turned into UTC, and the unknown member "extra" is
// ignored.
TEST(ReleaseManifest, ReadsTheDynamicForm) {
    auto manifest = read_release_manifest(parse(R"({
        "version": "vv1.4.0", "notes": "Fixes", "pub_date": "2024-05-01T10:00:00+02:00",
        "url": "https://dl.example/rururav-bridge_1.4.0_amd64.deb", "signature": "c2ln",
        "extra": [1, 2, 3]})"));
    ASSERT_TRUE(manifest) << manifest.error().message;
    EXPECT_EQ(manifest->version.to_string(), "1.4.0");
    EXPECT_EQ(manifest->notes, "Fixes");
    ASSERT_TRUE(manifest->pub_date);
    EXPECT_EQ(manifest->pub_date->to_string(), "2024-05-01T10:00:00+02:00");
    // get_if yields null when the variant holds the platform map, so the assertion has to come
    // before the pointer is used.
    const auto* download = std::get_if<ReleaseDownload>(&manifest->downloads);
    ASSERT_NE(download, nullptr);
    EXPECT_EQ(download->url, "https://dl.example/rururav-bridge_1.4.0_amd64.deb");
    EXPECT_EQ(download->signature, "c2ln");
}

// "name" stands in for "version" here, and a null "notes" or "pub_date" counts as absent. An
// unknown member inside a platform entry, such as "x", is ignored as well.
TEST(ReleaseManifest, ReadsTheStaticFormAndIgnoresTopLevelDownload) {
    auto manifest = read_release_manifest(parse(R"({
        "name": "1.4.0-beta.1", "notes": null, "pub_date": null,
        "platforms": {
            "linux-x86_64": {"url": "https://dl.example/a.AppImage", "signature": "YQ==", "x": 1},
            "darwin-aarch64": {"url": "https://dl.example/b.tar.gz", "signature": "Yg=="}
        }})"));
    ASSERT_TRUE(manifest) << manifest.error().message;
    EXPECT_EQ(manifest->version.to_string(), "1.4.0-beta.1");
    EXPECT_FALSE(manifest->notes);
    EXPECT_FALSE(manifest->pub_date);
    const auto* platforms = std::get_if<PlatformDownloads>(&manifest->downloads);
    ASSERT_NE(platforms, nullptr);
    ASSERT_EQ(platforms->size(), 2u);
    EXPECT_EQ(platforms->at("linux-x86_64"),
              (ReleaseDownload{"https://dl.example/a.AppImage", "YQ=="}));
}

// Order matters where an input has several defects. {"version": 140} also lacks a download, yet
// the type error is the one reported. "version" and "name" are two spellings of one field, so
// giving both is a duplicate even when the values agree. A null "url" is treated like a missing
// one.
TEST(ReleaseManifest, FailureTexts) {
    struct Case {
        const char* json_text;
        const char* expected;  // whole text, or its start when it ends with "..."
    };
    const Case cases[] = {
        // The fixed texts.
        {R"({"version": "1.4.0", "signature": "s"})",
         "the `url` field was not set on the updater response"},
        {R"({"version": "1.4.0", "url": "https://dl.example/p.deb"})",
         "the `signature` field was not set on the updater response"},
        {R"({"version": "1.4.0", "url": null, "signature": "s"})",
         "the `url` field was not set on the updater response"},
        {R"({"version": "1.4.0", "pub_date": "yesterday", "url": "https://d/p", "signature": "s"})",
         "invalid value for `pub_date`: invalid character at position 1, expected a digit"},
        {R"({"version": "1.4.0", "pub_date": "2024-02-30T00:00:00Z", "platforms": {}})",
         "invalid value for `pub_date`: the day is out of range for the month"},
        // The reader's texts for members.
        {R"({"notes": "n", "url": "https://d/p", "signature": "s"})", "missing field `version`"},
        {R"({"version": "1.4.0", "name": "1.4.0", "url": "https://d/p", "signature": "s"})",
         "duplicate field `version`"},
        {R"({"version": 140})",
         "invalid type: number at `version`, expected a semantic version string"},
        {R"({"name": ["1.4.0"]})",
         "invalid type: array at `name`, expected a semantic version string"},
        {R"({"version": "1.4.0", "notes": 5, "platforms": {}})",
         "invalid type: number at `notes`, expected a string"},
        {R"({"version": "1.4.0", "pub_date": 1714550400, "platforms": {}})",
         "invalid type: number at `pub_date`, expected a string"},
        {R"({"version": "1.4.0", "platforms": []})",
         "invalid type: array at `platforms`, expected an object"},
        {R"({"version": "1.4.0", "platforms": {"linux-x86_64": "https://d/p"}})",
         "invalid type: string at `platforms.linux-x86_64`, expected an object"},
        {R"({"version": "1.4.0", "platforms": {"linux-x86_64": {"signature": "s"}}})",
         "missing field `url` at `platforms.linux-x86_64`"},
        {R"({"version": "1.4.0", "platforms": {"linux-x86_64": {"url": "https://d/p"}}})",
         "missing field `signature` at `platforms.linux-x86_64`"},
        {R"({"version": "1.4.0", "platforms": {"linux-x86_64": {"url": "https://d/p", "signature": false}}})",
         "invalid type: boolean at `platforms.linux-x86_64.signature`, expected a string"},
        {R"({"version": "1.4.0", "platforms": {"linux-x86_64": {"url": "/relative", "signature": "s"}}})",
         "invalid URL at `platforms.linux-x86_64.url`: Bad scheme"},
        {R"({"version": "1.4.0", "url": 7, "signature": "s"})",
         "invalid type: number at `url`, expected a string"},
        {R"({"version": "1.4.0", "url": "https://d/p", "signature": {}})",
         "invalid type: object at `signature`, expected a string"},
        {R"({"version": "1.4.0", "url": "no scheme here", "signature": "s"})",
         "invalid URL at `url`: ..."},
        {R"(["1.4.0"])", "invalid type: array, expected a release manifest object"},
        {R"("1.4.0")", "invalid type: string, expected a release manifest object"},
        // The version parser's texts.
        {R"({"version": "1.4", "url": "https://d/p", "signature": "s"})",
         "unexpected end of input after the minor..."},
        {R"({"version": "V1.4.0", "url": "https://d/p", "signature": "s"})",
         "unexpected character 'V'..."},
        {R"({"version": "", "url": "https://d/p", "signature": "s"})",
         "empty string, expected a semantic version"},
        {R"({"version": "vvv", "url": "https://d/p", "signature": "s"})",
         "empty string, expected a semantic version"},
        {R"({"version": "99999999999999999999999.0.0", "url": "https://d/p", "signature": "s"})",
         "value of major version number is too large..."},
        // Member types are read before the version is parsed, and the version before pub_date.
        {R"({"version": "bad", "notes": 1})", "invalid type: number at `notes`..."},
        {R"({"version": "bad", "pub_date": "bad", "platforms": {}})",
         "unexpected character 'b'..."},
    };
    // A failed ASSERT ends the test at that case, since there is no error to inspect; a wrong
    // message lets the remaining cases run.
    for (const auto& c : cases) {
        auto manifest = read_release_manifest(parse(c.json_text));
        ASSERT_FALSE(manifest) << c.json_text;
        std::string expected = c.expected;
        if (expected.ends_with("...")) {
            // Cuts the three dots off, so "unexpected character 'V'..." is compared as the prefix
            // "unexpected character 'V'" and the rest of the message stays free to change.
            expected.resize(expected.size() - 3);
            EXPECT_TRUE(manifest.error().message.starts_with(expected))
                << c.json_text << " gave: " << manifest.error().message;
        } else {
            EXPECT_EQ(manifest.error().message, expected) << c.json_text;
        }
    }
}

TEST(ReleaseManifest, HugeAndOddInputsGiveErrorsNotCrashes) {
    // Numbers nlohmann cannot hold, deep nesting and long strings in the wrong place.
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    // 1e999999 and -1e400 are beyond the range of a double. The 30-digit integer does fit a
    // double, though inexactly, so it can get through parsing and must then be refused as a number
    // in place of a version. In the last input the URL and signature are fine; what makes the
    // version invalid is ".01", a numeric pre-release identifier with a leading zero.
    const std::string inputs[] = {
        R"({"version": 1e999999})",
        R"({"version": 123456789012345678901234567890})",
        R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": "https://d/p", "signature": -1e400}}})",
        "{\"version\": " + deep + "}",
        "{\"version\": \"1.0.0-" + std::string(100000, 'a') +
            ".01\", \"url\": \"https://d/p\", \"signature\": \"s\"}",
    };
    for (const auto& text : inputs) {
        // Either stage may refuse the input. What must not happen is a crash or a manifest that is
        // accepted.
        auto parsed = parse_json(text);
        if (!parsed) continue;  // refused by the reader: fine, the text is checked elsewhere
        auto manifest = read_release_manifest(*parsed);
        // Prints just the first 80 characters, because one input is over 100,000 long.
        EXPECT_FALSE(manifest) << text.substr(0, 80);
    }
}

// Only part of each message is compared, as most of the wording comes from the JSON library.
TEST(JsonReader, ReportsWhyTextIsNotJson) {
    struct Case {
        std::string text;
        const char* error_part;
    };
    // Columns count from 1: in the trailing comma case the comma is character 20 and the closing
    // brace, where a member name should start, is character 21. Byte 0xff never occurs in UTF-8,
    // and 0xc3 opens a two-byte sequence that 0x28 cannot continue.
    const Case cases[] = {
        {"<!doctype html><html></html>", "syntax error while parsing value - invalid literal"},
        {R"({"version": "1.4.0", "url": )", "unexpected end of input"},
        {R"({"version": "1.4.0",})", "parse error at line 1, column 21"},
        {"", "unexpected end of input"},
        {"{\"version\": \"1.4.0\xff\"}", "ill-formed UTF-8 byte"},
        {"{\"notes\": \"\xc3\x28\"}", "ill-formed UTF-8 byte"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_json(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_NE(parsed.error().message.find(c.error_part), std::string::npos)
            << c.text << " gave: " << parsed.error().message;
        // Two of the inputs are not valid UTF-8, so a message that copied their bytes unchanged
        // would fail here.
        EXPECT_TRUE(is_valid_utf8(parsed.error().message)) << parsed.error().message;
    }
}

}  // namespace
}  // namespace rururav::updater
