/*
 * Feeds small hand-built JSON sections to parse_updater_config and checks either the settings it
 * returns or the text of its error. Each test builds its sections in memory and shares only the
 * endpoint constant with the others. Every result is tested for success or failure before it is
 * read, because the settings exist only on success and the error only on failure. The cases run
 * from accepted keys and the two spellings of the switches to endpoint schemes, malformed values
 * and an empty endpoint list.
 */
#include "components/updater/config.hpp"

#include <gtest/gtest.h>

namespace rururav::updater {
namespace {

using nlohmann::json;

// The double-brace placeholders belong to the expected value: the parser has to accept them inside
// a URL and hand the text back unchanged, neither filled in nor percent-encoded.
constexpr const char* kEndpoint =
    "https://updates.example/functions/v1/"
    "bridge-update?target={{target}}&arch={{arch}}&current_version={{current_version}}";

TEST(UpdaterConfig, ReadsTheProductSection) {
    // The braces around kEndpoint make a one-element JSON array, while the outer pairs become an
    // object because each starts with a string key. The keys `windows` and `somethingNew` must not
    // make the parse fail.
    const json section = {{"endpoints", {kEndpoint}},
                          {"pubkey", "cHVia2V5"},
                          {"windows", {{"x", 1}}},
                          {"somethingNew", true}};
    auto config = parse_updater_config(section);
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->endpoints, std::vector<std::string>{kEndpoint});
    EXPECT_EQ(config->pubkey, "cHVia2V5");
    EXPECT_FALSE(config->dangerous_insecure_transport_protocol);
    EXPECT_FALSE(config->dangerous_accept_invalid_certs);
    EXPECT_FALSE(config->dangerous_accept_invalid_hostnames);
}

TEST(UpdaterConfig, SwitchesInBothSpellings) {
    struct Case {
        json extra;
        bool insecure, certs, hosts;
    };
    // With both spellings present, a single true is enough. The JSON object keeps its keys sorted
    // and '-' sorts before 'A', so a walk over the keys meets the hyphenated true first; the
    // camel-case false that follows must not clear it. A null counts as off, not as a wrong type.
    const Case cases[] = {
        {{{"dangerousInsecureTransportProtocol", true}}, true, false, false},
        {{{"dangerous-insecure-transport-protocol", true}}, true, false, false},
        {{{"dangerousAcceptInvalidCerts", true}}, false, true, false},
        {{{"dangerous-accept-invalid-certs", true}}, false, true, false},
        {{{"dangerousAcceptInvalidHostnames", true}}, false, false, true},
        {{{"dangerous-accept-invalid-hostnames", true}}, false, false, true},
        {{{"dangerousAcceptInvalidCerts", false}, {"dangerous-accept-invalid-certs", true}},
         false,
         true,
         false},
        {{{"dangerousAcceptInvalidCerts", nullptr}}, false, false, false},
        // Keys are case-sensitive: other spellings are unknown keys.
        {{{"DangerousAcceptInvalidCerts", true}, {"dangerous_accept_invalid_certs", true}},
         false,
         false,
         false},
    };
    for (const auto& c : cases) {
        json section = {{"endpoints", {kEndpoint}}, {"pubkey", "k"}};
        // The extra keys go into a fresh, valid section, so no switch carries over from the case
        // before.
        section.update(c.extra);
        auto config = parse_updater_config(section);
        ASSERT_TRUE(config) << c.extra.dump() << ": " << config.error().message;
        EXPECT_EQ(config->dangerous_insecure_transport_protocol, c.insecure) << c.extra.dump();
        EXPECT_EQ(config->dangerous_accept_invalid_certs, c.certs) << c.extra.dump();
        EXPECT_EQ(config->dangerous_accept_invalid_hostnames, c.hosts) << c.extra.dump();
    }
}

TEST(UpdaterConfig, NonHttpsEndpointNeedsTheInsecureSwitch) {
    const std::string refusal(kInsecureEndpointText);
    EXPECT_EQ(refusal, "The configured updater endpoint must use a secure protocol like `https`.");
    for (const char* endpoint : {"http://updates.example/x", "ftp://updates.example/x"}) {
        // The https endpoint comes first, so this also shows that one insecure entry later in the
        // list refuses the whole section.
        const json section = {{"endpoints", {kEndpoint, endpoint}}, {"pubkey", "k"}};
        auto refused = parse_updater_config(section);
        ASSERT_FALSE(refused) << endpoint;
        EXPECT_EQ(refused.error().message, refusal);

        // The switch after the endpoints in the object still counts.
        json allowed = section;
        allowed["dangerous-insecure-transport-protocol"] = true;
        auto config = parse_updater_config(allowed);
        ASSERT_TRUE(config) << config.error().message;
        EXPECT_EQ(config->endpoints.size(), 2u);
    }
}

TEST(UpdaterConfig, RefusesMalformedSections) {
    struct Case {
        json section;
        const char* error_part;
    };
    // The number 1 is not taken as true, and a lone string is not taken as a list of one endpoint.
    const Case cases[] = {
        {json::array(), "invalid type: array, expected the updater settings object"},
        {{{"endpoints", {kEndpoint}}}, "missing field `pubkey`"},
        {{{"endpoints", {kEndpoint}}, {"pubkey", 5}}, "invalid type: number at `pubkey`"},
        {{{"endpoints", kEndpoint}, {"pubkey", "k"}}, "invalid type: string at `endpoints`"},
        {{{"endpoints", {5}}, {"pubkey", "k"}},
         "invalid type: number at `endpoints`, expected a URL"},
        {{{"endpoints", {"not a url"}}, {"pubkey", "k"}}, "invalid updater endpoint: "},
        {{{"endpoints", {"https://bad host/"}}, {"pubkey", "k"}},
         "invalid updater endpoint: Bad hostname"},
        {{{"endpoints", {kEndpoint}}, {"pubkey", "k"}, {"dangerousAcceptInvalidCerts", "yes"}},
         "invalid type: string at `dangerousAcceptInvalidCerts`, expected a boolean"},
        {{{"endpoints", {kEndpoint}}, {"pubkey", "k"}, {"dangerous-accept-invalid-hostnames", 1}},
         "at `dangerous-accept-invalid-hostnames`, expected a boolean"},
    };
    for (const auto& c : cases) {
        auto config = parse_updater_config(c.section);
        ASSERT_FALSE(config) << c.section.dump();
        EXPECT_NE(config.error().message.find(c.error_part), std::string::npos)
            << c.section.dump() << " gave: " << config.error().message;
    }
}

TEST(UpdaterConfig, EmptyOrMissingEndpointListIsReadAsEmpty) {
    // Unlike a missing `pubkey`, a missing endpoint list is no error, and callers cannot tell it
    // from an empty one.
    for (const json& section :
         {json{{"pubkey", "k"}}, json{{"endpoints", json::array()}, {"pubkey", "k"}}}) {
        auto config = parse_updater_config(section);
        ASSERT_TRUE(config) << config.error().message;
        EXPECT_TRUE(config->endpoints.empty());
    }
}

}  // namespace
}  // namespace rururav::updater
