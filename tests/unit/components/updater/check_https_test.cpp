// The check, and the download that follows it, against a real HTTPS endpoint on loopback: a CA
// and server certificates made with openssl for this run, and
// tests/support/update_endpoint_server.py answering per path.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "components/updater/check.hpp"
#include "components/updater/download.hpp"
#include "install_test_support.hpp"
#include "lib/sodium/sodium.hpp"
#include "update_test_support.hpp"

namespace rururav::updater {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ChildProcess;
using testing::read_file;
using testing::run_program;
using testing::TempDir;
using testing::write_file;

// How long SetUpTestSuite waits for the endpoint server's first output line; if no line arrives by
// then, the suite setup fails.
constexpr auto kStartLimit = std::chrono::seconds(60);
// Appended to an endpoint URL so that the check has placeholders to fill in.
// ProductRequestAndStaticFallbackKey expects them to reach the server as target=linux, arch=x86_64
// and current_version=1.3.2.
constexpr const char* kQuery =
    "?target={{target}}&arch={{arch}}&current_version={{current_version}}";

// What the tests of the suite share. Members are destroyed in reverse order of declaration, so dir
// must stay first: it then outlives the server process, which is serving files from it. A port of
// 0 means that setup did not get far enough to learn it, and SetUp relies on that.
struct Endpoints {
    TempDir dir;
    std::unique_ptr<ChildProcess> server;
    int https_port = 0;  // certificate signed by the test CA
    int http_port = 0;   // plain HTTP
    int rogue_port = 0;  // self-signed certificate for the same names
    int elsewhere_port = 0;  // signed by the test CA, for another host name only
    int expired_port = 0;    // signed by the test CA for the right names, expired
    UniqueFd unlistened;  // bound, never listening: connections to it are refused
    int refused_port = 0;
};

// Runs one set of servers for the whole suite. A test writes the files it wants served, runs
// check() against URLs built by at(), then reads what the servers logged through requests(). Files
// written by one test stay for the next, so a test writes the manifests it depends on itself; the
// request log is what SetUp clears.
class CheckOverHttps : public ::testing::Test {
protected:
    // A failing ASSERT returns from this function alone and leaves s set with the remaining ports
    // still 0. SetUp looks for exactly that state, so the order of the steps decides which ports
    // are filled in after a partial start.
    static void SetUpTestSuite() {
        s = new Endpoints();
        const fs::path dir = s->dir.path();
        // Has to finish before the server starts, because the serve command below is given the
        // certificate and key files by path.
        const auto certs =
            run_program({RURURAV_PYTHON, RURURAV_ENDPOINT_SERVER, "certs", dir.string()});
        ASSERT_EQ(certs.exit_status, 0) << certs.output;
        // The self-signed pair goes in as the "other" certificate, and each "--also" takes a name,
        // a certificate and a key. Those names come back as keys of the JSON the server prints, so
        // renaming one here means changing the port lookup below as well.
        s->server = std::make_unique<ChildProcess>(
            std::vector<std::string>{RURURAV_PYTHON,
                                     RURURAV_ENDPOINT_SERVER,
                                     "serve",
                                     "--cert",
                                     (dir / "server.pem").string(),
                                     "--key",
                                     (dir / "server.key").string(),
                                     "--root",
                                     dir.string(),
                                     "--http",
                                     "--other-cert",
                                     (dir / "rogue.pem").string(),
                                     "--other-key",
                                     (dir / "rogue.key").string(),
                                     "--also",
                                     "elsewhere",
                                     (dir / "elsewhere.pem").string(),
                                     (dir / "elsewhere.key").string(),
                                     "--also",
                                     "expired",
                                     (dir / "expired.pem").string(),
                                     (dir / "expired.key").string()});
        // The server prints one line of JSON that maps its names to port numbers. Reading it
        // serves both to learn the ports and to wait until the server is up.
        const auto line = s->server->read_line(kStartLimit);
        ASSERT_TRUE(line) << "endpoint server did not start";
        const json ports = json::parse(*line);
        s->https_port = ports["https"].get<int>();
        s->http_port = ports["http"].get<int>();
        s->rogue_port = ports["other"].get<int>();
        s->elsewhere_port = ports["elsewhere"].get<int>();
        s->expired_port = ports["expired"].get<int>();

        // Held open for the whole suite: while this socket is bound, the port cannot be handed to
        // another listener, and since listen() is not called, a connection to it is refused.
        // Closing it early could let some other program answer on the port.
        s->unlistened = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ASSERT_EQ(::bind(s->unlistened.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
        // The address was bound with port 0, left by the zero initialisation, which makes the
        // kernel pick a free port. The chosen number has to be read back, and it is in network
        // byte order, hence ntohs.
        ASSERT_EQ(::getsockname(s->unlistened.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
        s->refused_port = ntohs(addr.sin_port);

        // Only the test CA is trusted (the empty directory keeps the system's store out).
        fs::create_directory(dir / "no-certs");
        ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
        ::setenv("SSL_CERT_DIR", (dir / "no-certs").c_str(), 1);
    }

    // Deleting the shared state destroys the server process object, the bound socket and the
    // directory. The pointer is cleared so that SetUp's null check would catch a use after this,
    // and a repeated run starts from a fresh object.
    static void TearDownTestSuite() {
        delete s;
        s = nullptr;
    }

    // A fatal failure here keeps the test body from running, so a broken suite setup shows up as
    // this assertion instead of as misleading connection errors in the tests.
    void SetUp() override {
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(s->server && s->https_port && s->rogue_port && s->refused_port &&
                    s->elsewhere_port && s->expired_port);
        // Clearing the log makes the counts from requests() belong to the current test. The error
        // code overload is used because there may be no log yet, which is not a failure.
        std::error_code ec;
        fs::remove(s->dir.path() / "requests.log", ec);
    }

    static std::string at(std::string_view path, int port = 0,
                          std::string_view host = "127.0.0.1") {
        return "https://" + std::string(host) + ":" + std::to_string(port ? port : s->https_port) +
               std::string(path);
    }
    // The path names a manifest that would be valid, so a failure here can come from the
    // connection alone.
    static std::string refused() { return at("/file/valid.json", s->refused_port); }

    // The name is relative to the server's root directory and is fetched as "/file/" plus the
    // name. Several tests overwrite one name in a loop and expect the next request to get the new
    // content.
    static void serve_file(const std::string& name, std::string_view content) {
        write_file(s->dir.path() / name, content);
    }

    // The check as the product runs it: the configuration read from its JSON form.
    static Result<std::optional<UpdateRecord>> check(
        const std::vector<std::string>& endpoints, std::string_view version = "1.3.2",
        std::optional<PackageKind> kind = PackageKind::Deb, json extra = json::object()) {
        // Keys in extra are merged over these defaults, so a test can add a switch or replace the
        // pubkey, as record_for does in HostileDownloadsWriteNothing.
        json section = {{"endpoints", endpoints}, {"pubkey", "cHVia2V5"}};
        section.update(extra);
        auto config = parse_updater_config(section);
        // Errors from the configuration, from creating the updater and from the check itself come
        // back through the same Result, so a test tells them apart by message. Success with an
        // empty optional means that there is no update to offer.
        if (!config) return fail(config.error());
        // The version is dereferenced without a test, so callers must pass text that parse_version
        // accepts.
        UpdaterEnv env{*parse_version(version), "/usr/bin/rururav-bridge", kind};
        auto updater = Updater::create(std::move(*config), std::move(env));
        if (!updater) return fail(updater.error());
        return updater->check();
    }

    // Requests the servers saw, in order.
    static std::vector<json> requests() {
        // The log holds one JSON object per line. The tests read path, headers and port from it,
        // the port being the one the request arrived on.
        std::vector<json> out;
        std::istringstream lines(read_file(s->dir.path() / "requests.log"));
        for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
        return out;
    }

    // A flat manifest without a platforms object, offering 1.4.0. That is newer than check()'s
    // default version 1.3.2, so an endpoint that gets to deliver it yields an update.
    static void write_valid_manifest() {
        serve_file(
            "valid.json",
            R"({"version": "1.4.0", "url": "https://dl.example/p.deb", "signature": "c2ln"})");
    }

    static inline Endpoints* s = nullptr;
};

// check() defaults to the Deb kind, for which the lookup tries "linux-x86_64-deb" and then
// "linux-x86_64". The first manifest lacks the specific key, so the general entry is used.
TEST_F(CheckOverHttps, ProductRequestAndStaticFallbackKey) {
    serve_file("static-plain.json", R"({"version": "1.4.0", "platforms": {
        "darwin-aarch64": {"url": "https://dl.example/mac.tar.gz", "signature": "bWFj"},
        "linux-x86_64": {"url": "https://dl.example/linux.AppImage", "signature": "bGludXg="}}})");
    auto result = check({at("/file/static-plain.json") + kQuery});
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_TRUE(*result);
    EXPECT_EQ((*result)->download_url, "https://dl.example/linux.AppImage");
    EXPECT_EQ((*result)->signature, "bGludXg=");

    const auto seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["path"],
              "/file/static-plain.json?target=linux&arch=x86_64&current_version=1.3.2");
    EXPECT_EQ(seen[0]["headers"]["accept"], "application/json");
    EXPECT_EQ(seen[0]["headers"]["user-agent"], "rururav-bridge-updater/1.3.2");

    // With an entry for the package kind, that one wins.
    serve_file("static-both.json", R"({"version": "1.4.0", "platforms": {
        "linux-x86_64": {"url": "https://dl.example/linux.AppImage", "signature": "bGludXg="},
        "linux-x86_64-deb": {"url": "https://dl.example/linux.deb", "signature": "ZGVi"}}})");
    auto both = check({at("/file/static-both.json")});
    ASSERT_TRUE(both && *both);
    EXPECT_EQ((*both)->download_url, "https://dl.example/linux.deb");
}

// %7B%7B and %7D%7D are the encoded forms of the double braces, so placeholders must also be
// recognised in a path that is already percent-encoded. The plus of 1.3.2+7 becomes %2B in the
// query, where a bare plus is commonly read as a space, but stays as it is in the user agent. The
// offer differs in build metadata alone, and 8 counts as newer than 7.
TEST_F(CheckOverHttps, TemplateInPathAndEncodedBuildVersion) {
    serve_file("linux-x86_64-deb.json",
               R"({"version": "1.3.2+8", "url": "https://dl.example/p.deb", "signature": "c2ln"})");
    auto result = check({at("/file/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D-%7B%7Bbundle_type%7D%7D.json"
                            "?v={{current_version}}&b={{bundle_type}}",
                            0, "localhost")},
                        "1.3.2+7");
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_TRUE(*result);
    EXPECT_EQ((*result)->version, "1.3.2+8");
    EXPECT_EQ((*result)->current_version, "1.3.2+7");
    const auto seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["path"], "/file/linux-x86_64-deb.json?v=1.3.2%2B7&b=deb");
    EXPECT_EQ(seen[0]["headers"]["user-agent"], "rururav-bridge-updater/1.3.2+7");
}

// The leading v is dropped from record.version, while raw_json keeps the manifest as it was sent,
// including the v and the unknown "extra" member. The publication date must print back with its
// fraction and its own offset, not converted to UTC.
TEST_F(CheckOverHttps, DynamicManifestGivesTheWholeRecord) {
    const std::string body = R"({"version": "v1.4.0", "notes": "New tray menu",
        "pub_date": "2024-05-01T10:00:00.25+02:00", "url": "https://dl.example/p.deb",
        "signature": "c2lnbmF0dXJl", "extra": {"kept": true}})";
    serve_file("dynamic.json", body);
    auto result = check({at("/file/dynamic.json")});
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_TRUE(*result);
    const UpdateRecord& record = **result;
    EXPECT_EQ(record.version, "1.4.0");
    EXPECT_EQ(record.current_version, "1.3.2");
    EXPECT_EQ(record.notes, "New tray menu");
    ASSERT_TRUE(record.pub_date);
    EXPECT_EQ(record.pub_date->to_string(), "2024-05-01T10:00:00.25+02:00");
    EXPECT_EQ(record.download_url, "https://dl.example/p.deb");
    EXPECT_EQ(record.signature, "c2lnbmF0dXJl");
    EXPECT_EQ(record.raw_json, json::parse(body));
    EXPECT_EQ(record.config.pubkey, "cHVia2V5");
    EXPECT_EQ(record.env.kind, PackageKind::Deb);
    // The record carries the CA file that SetUpTestSuite put into SSL_CERT_FILE, so the settings
    // used for the check travel with it.
    EXPECT_EQ(record.client_options.ca_file, (s->dir.path() / "ca.pem").string());
}

// Run against the installed 1.3.2. A pre-release of a higher version counts as newer, and 1.3.2+1
// beats 1.3.2, which plain semantic version precedence would treat as equal. 1.3.2-rc.1 ranks
// below 1.3.2. An offer that is not newer is a successful check with an empty result, not an
// error.
TEST_F(CheckOverHttps, VersionRuleDecides) {
    struct Case {
        const char* offered;
        bool update;
    };
    for (const Case c : {Case{"1.4.0-beta.1", true}, Case{"1.3.2+1", true}, Case{"v1.3.3", true},
                         Case{"1.3.2", false}, Case{"1.3.2-rc.1", false}, Case{"1.0.0", false}}) {
        serve_file("offer.json", json{{"version", c.offered}, {"url", "https://dl.example/p"},
                                      {"signature", "c2ln"}}.dump());
        auto result = check({at("/file/offer.json")});
        ASSERT_TRUE(result) << c.offered << ": " << result.error().message;
        EXPECT_EQ(result->has_value(), c.update) << c.offered;
    }
}

// Status 204 is a definite answer of no update. The second endpoint would offer 1.4.0, so the
// empty result and the single logged request both show that it was not asked.
TEST_F(CheckOverHttps, NoContentEndsTheSearch) {
    write_valid_manifest();
    auto result = check({at("/status/204"), at("/file/valid.json")});
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_FALSE(*result);
    EXPECT_EQ(requests().size(), 1u);
}

// A connection failure is not final: the search goes on, and a later success discards the earlier
// error.
TEST_F(CheckOverHttps, RefusedThenValidUsesTheSecond) {
    write_valid_manifest();
    auto result = check({refused(), at("/file/valid.json")});
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_TRUE(*result);
    EXPECT_EQ((*result)->version, "1.4.0");
}

// An unsuccessful status does not replace the error remembered from an earlier endpoint. The check
// against the refused port alone supplies the text to compare with. One request is logged, the one
// answered with 404, since the refused connection reaches no server.
TEST_F(CheckOverHttps, RefusedThenNotFoundFailsWithTheConnectionError) {
    auto alone = check({refused()});
    ASSERT_FALSE(alone);
    EXPECT_TRUE(alone.error().message.starts_with("Couldn't connect to server"))
        << alone.error().message;

    auto result = check({refused(), at("/status/404")});
    ASSERT_FALSE(result);
    // libcurl's text carries the milliseconds the attempt took; the rest must be the same.
    const std::regex elapsed("after [0-9]+ ms");
    EXPECT_EQ(std::regex_replace(result.error().message, elapsed, "after N ms"),
              std::regex_replace(alone.error().message, elapsed, "after N ms"));
    EXPECT_EQ(requests().size(), 1u);
}

// When endpoints answer with nothing but unsuccessful statuses, there is no remembered error to
// report and the fixed text is used instead. The last case asks for a file that is not written by
// any test.
TEST_F(CheckOverHttps, OnlyUnsuccessfulStatusesFailWithTheFixedText) {
    for (const auto& endpoints : {std::vector<std::string>{at("/status/500")},
                                  std::vector<std::string>{at("/status/404"), at("/status/503")},
                                  std::vector<std::string>{at("/file/missing.json")}}) {
        auto result = check(endpoints);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "Could not fetch a valid release JSON from the remote");
    }
}

// A successful status with a body that is not JSON ends the check at once, unlike a refused
// connection or an error status, after which the next endpoint is tried. Hence one request,
// although a valid manifest was waiting.
TEST_F(CheckOverHttps, HtmlStopsTheSearch) {
    write_valid_manifest();
    auto result = check({at("/html"), at("/file/valid.json")});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with(
        "error decoding response body: [json.exception.parse_error.101] parse error at line 1, "
        "column 1"))
        << result.error().message;
    EXPECT_EQ(requests().size(), 1u);
}

// JSON that parses but lacks a required field does not end the search, in contrast to a body that
// cannot be parsed. Its error is kept and reported if no later endpoint gives a usable manifest; a
// 404 afterwards leaves it in place.
TEST_F(CheckOverHttps, UnreadableManifestIsRememberedUntilAValidOne) {
    write_valid_manifest();
    serve_file("no-url.json", R"({"version": "1.4.0", "signature": "c2ln"})");
    auto recovered = check({at("/file/no-url.json"), at("/file/valid.json")});
    ASSERT_TRUE(recovered) << recovered.error().message;
    EXPECT_TRUE(*recovered);

    auto remembered = check({at("/file/no-url.json"), at("/status/404")});
    ASSERT_FALSE(remembered);
    EXPECT_EQ(remembered.error().message, "the `url` field was not set on the updater response");

    // A later failure replaces an earlier one.
    auto replaced = check({at("/file/no-url.json"), refused()});
    ASSERT_FALSE(replaced);
    EXPECT_TRUE(replaced.error().message.starts_with("Couldn't connect"))
        << replaced.error().message;
}

// The offered 1.0.0 is older than 1.3.2 and would by itself mean no update. The missing platform
// entry is reported all the same, so the lookup must not be skipped for old versions.
TEST_F(CheckOverHttps, MissingPlatformFailsEvenForAnOlderRelease) {
    serve_file("other-platforms.json", R"({"version": "1.0.0", "platforms": {
        "darwin-aarch64": {"url": "https://dl.example/mac.tar.gz", "signature": "bWFj"},
        "windows-x86_64": {"url": "https://dl.example/win.msi", "signature": "d2lu"}}})");
    auto deb = check({at("/file/other-platforms.json")});
    ASSERT_FALSE(deb);
    EXPECT_EQ(
        deb.error().message,
        "None of the fallback platforms `[\"linux-x86_64-deb\", \"linux-x86_64\"]` were found in "
        "the response `platforms` object");
    // Without a package kind there is no kind-specific key to try, so the list in the message
    // shrinks from two names to one.
    auto unmarked = check({at("/file/other-platforms.json")}, "1.3.2", std::nullopt);
    ASSERT_FALSE(unmarked);
    EXPECT_EQ(unmarked.error().message,
              "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response "
              "`platforms` object");
}

// This certificate carries the right names, so the signer is the one thing wrong with it. The
// empty log shows that the connection was dropped during the TLS handshake, before an HTTP request
// was sent.
TEST_F(CheckOverHttps, CertificateNotSignedByTheTrustedCaIsRefused) {
    write_valid_manifest();
    const std::string endpoint = at("/file/valid.json", s->rogue_port, "localhost");
    auto refused_cert = check({endpoint});
    ASSERT_FALSE(refused_cert);
    EXPECT_NE(refused_cert.error().message.find("SSL certificate problem: self-signed certificate"),
              std::string::npos)
        << refused_cert.error().message;
    EXPECT_TRUE(requests().empty());

    auto accepted =
        check({endpoint}, "1.3.2", PackageKind::Deb, {{"dangerousAcceptInvalidCerts", true}});
    ASSERT_TRUE(accepted) << accepted.error().message;
    EXPECT_TRUE(*accepted);
}

// Certificates from the trusted CA that still must not be accepted: each is refused with the
// client's text before any request is sent, and accepted only when its one check is turned off.
TEST_F(CheckOverHttps, CertificateForAnotherHostOrExpiredIsRefused) {
    write_valid_manifest();
    struct Case {
        const char* name;
        int port;
        const char* text;
        const char* flag;  // the configuration switch that turns off exactly this check
    };
    // Each entry pairs a certificate fault with the one switch that lifts it. Host name and expiry
    // are separate checks: the name mismatch needs the hostname switch, the expiry the certificate
    // switch.
    const Case cases[] = {
        {"another host name", s->elsewhere_port,
         "SSL: no alternative certificate subject name matches target host name 'localhost'",
         "dangerousAcceptInvalidHostnames"},
        {"expired", s->expired_port, "SSL certificate problem: certificate has expired",
         "dangerousAcceptInvalidCerts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // SetUp clears the log once per test, but the later checks in this loop do log requests.
        // Without this, the second case would find those of the first where it expects none.
        fs::remove(s->dir.path() / "requests.log", ec);
        const std::string endpoint = at("/file/valid.json", c.port, "localhost");
        auto refused_cert = check({endpoint});
        ASSERT_FALSE(refused_cert);
        EXPECT_EQ(refused_cert.error().message,
                  std::string("SSL peer certificate or SSH remote key was not OK: ") + c.text);
        EXPECT_TRUE(requests().empty());

        // A refused endpoint is a transport failure: the next endpoint is still asked.
        auto next = check({endpoint, at("/file/valid.json")});
        ASSERT_TRUE(next) << next.error().message;
        EXPECT_TRUE(*next);

        auto accepted = check({endpoint}, "1.3.2", PackageKind::Deb, {{c.flag, true}});
        ASSERT_TRUE(accepted) << accepted.error().message;
        EXPECT_TRUE(*accepted);
    }
}

// The connection succeeds and an answer begins, then the body stops short. This is treated
// differently from a refused connection: the check fails with libcurl's text and the valid second
// endpoint is not asked.
TEST_F(CheckOverHttps, BodyThatBreaksOffEndsTheCheck) {
    write_valid_manifest();
    auto result = check({at("/truncated"), at("/file/valid.json")});
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find("transfer closed with"), std::string::npos)
        << result.error().message;
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(CheckOverHttps, RedirectsStayOnHttps) {
    write_valid_manifest();
    auto to_https = check({at("/redirect?to=" + at("/file/valid.json", 0, "localhost"))});
    ASSERT_TRUE(to_https) << to_https.error().message;
    EXPECT_TRUE(*to_https);

    const std::string plain =
        "http://127.0.0.1:" + std::to_string(s->http_port) + "/file/valid.json";
    auto to_http = check({at("/redirect?to=" + plain)});
    ASSERT_FALSE(to_http);
    EXPECT_EQ(to_http.error().message,
              "a redirect to " + plain + " was refused: only https addresses are followed");
    // The refusal must come before contact with the plain server, not after its answer. This has
    // to stand ahead of the next check, which is allowed to use plain HTTP and does reach that
    // port.
    for (const auto& request : requests()) EXPECT_NE(request["port"], s->http_port);

    // Only when plain transport is allowed on purpose.
    auto allowed = check({at("/redirect?to=" + plain)}, "1.3.2", PackageKind::Deb,
                         {{"dangerous-insecure-transport-protocol", true}});
    ASSERT_TRUE(allowed) << allowed.error().message;
    EXPECT_TRUE(*allowed);
}

// Whatever the body contains, the check must fail with a message that is itself valid UTF-8, even
// when the body has a stray byte such as 0xff that an error text might quote.
TEST_F(CheckOverHttps, BadBodiesGiveClearErrors) {
    struct Case {
        std::string body;
        const char* error_start;
    };
    // The oversized major number is ten times 2 to the power of 64, so it cannot fit a 64-bit
    // integer. 1e999 is beyond the range of a double; its expected start is empty, which accepts
    // any message as long as the check fails.
    const Case cases[] = {
        {R"({"version": "1.4.0", "url": "https://dl.ex)", "error decoding response body: "},
        {"{\"version\": \"1.4.0\xff\", \"url\": \"https://d/p\", \"signature\": \"s\"}",
         "error decoding response body: "},
        {R"({"version": 1.4, "url": "https://d/p", "signature": "s"})",
         "invalid type: number at `version`"},
        {R"({"version": "1.4.0", "url": ["https://d/p"], "signature": "s"})",
         "invalid type: array at `url`"},
        {R"({"version": "184467440737095516160.0.0", "url": "https://d/p", "signature": "s"})",
         "value of major version number is too large"},
        {R"({"version": 1e999, "url": "https://d/p", "signature": "s"})", ""},
    };
    for (const auto& c : cases) {
        serve_file("bad.json", c.body);
        auto result = check({at("/file/bad.json")});
        ASSERT_FALSE(result) << c.body;
        EXPECT_TRUE(result.error().message.starts_with(c.error_start)) << result.error().message;
        EXPECT_TRUE(is_valid_utf8(result.error().message)) << result.error().message;
    }
}

// The answer may be 1 MiB at most; a larger one is refused, ends the check, and later endpoints
// are not asked.
TEST_F(CheckOverHttps, ManifestsUpToOneMebibyte) {
    const json bare{{"version", "1.4.0"}, {"notes", ""}, {"url", "https://dl.example/p.deb"},
                    {"signature", "c2ln"}};
    // The length of the manifest with empty notes. Filling notes with size - frame letters makes
    // the body exactly size bytes, because the letter n needs no escaping in JSON.
    const std::size_t frame = bare.dump().size();
    // The sizes are 1048576 bytes, which must still be accepted, 1048577, which is one too many,
    // and 52428800, far beyond the limit.
    for (const std::size_t size : {std::size_t{1} << 20, (std::size_t{1} << 20) + 1,
                                   std::size_t{50} << 20}) {
        SCOPED_TRACE(size);
        json manifest = bare;
        manifest["notes"] = std::string(size - frame, 'n');
        serve_file("large.json", manifest.dump());
        const std::size_t asked = requests().size();
        // The same URL is listed twice so that the log can show whether the search went on. In
        // both outcomes one request is added: an accepted manifest ends the search, and so does
        // one that is too large.
        auto result = check({at("/file/large.json"), at("/file/large.json")});
        if (size <= kMaxCheckAnswerBytes) {
            ASSERT_TRUE(result) << result.error().message;
            ASSERT_TRUE(*result);
            EXPECT_EQ((*result)->notes->size(), size - frame);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, check_answer_too_large_text());
            // Comparing with the function alone would follow any change of wording; the literal
            // pins the text the user sees.
            EXPECT_EQ(result.error().message,
                      "the update endpoint's answer is larger than 1 MiB (1048576 bytes), the most "
                      "a release manifest may be");
        }
        EXPECT_EQ(requests().size(), asked + 1);
    }
}

// Downloads that must not reach the disk: a package the endpoint may not deliver (a redirect to
// plain HTTP, a server whose certificate is for another host or has expired) or one whose
// signature, made by the release key, belongs to another file. The running AppImage stays as it
// was and no directory is made for the installation; the same record with a proper download then
// installs, so each refusal is the protection's doing.
TEST_F(CheckOverHttps, HostileDownloadsWriteNothing) {
    test::TempDir work;
    const fs::path tmp = work / "tmp";
    const fs::path cache = work / "cache";
    const fs::path app = work / "app";
    for (const auto& dir : {tmp, cache, app}) fs::create_directories(dir);
    // Temporary and cache locations are pointed at empty directories of this test, so anything the
    // download leaves there shows up in list_tree.
    test::ScopedEnv tmpdir("TMPDIR", tmp.string());
    test::ScopedEnv xdg_cache("XDG_CACHE_HOME", cache.string());
    const fs::path appimage = app / "Rururav.AppImage";
    // The literal is split because a hex escape takes in all hex digits that follow it, and the E
    // of ELF is one. Joined together, the escape would be read as 7fE.
    const std::string old_content = "\x7f" "ELF old AppImage 1.3.2";
    test::write_file(appimage, old_content);
    // An uncommon mode, so that a file replaced or recreated with default permissions would be
    // noticed in the comparison below.
    fs::permissions(appimage, static_cast<fs::perms>(0751));

    // One key signs both files. The wrong signature is therefore genuine and made by the expected
    // key, and what is left to refuse it is that it does not match the package's content.
    const auto key = test::make_minisign_key(work.path(), "release");
    const std::string pubkey =
        sodium::base64_encode(test::to_bytes(test::read_file(key.public_key)));
    const std::string release = test::program_file(work.path(), "1.4.0", std::string(100000, 'r'));
    const std::string other = "\x7f" "ELF another file, also signed by the release key";
    test::write_file(work / "release.AppImage", release);
    test::write_file(work / "other.AppImage", other);
    const std::string release_signature = sodium::base64_encode(
        test::to_bytes(test::minisign_sign(key, work / "release.AppImage", false)));
    const std::string other_signature = sodium::base64_encode(
        test::to_bytes(test::minisign_sign(key, work / "other.AppImage", false)));
    serve_file("release.AppImage", release);

    // The record as the check makes it, for an AppImage build with the release key.
    auto record_for = [&](const std::string& url, const std::string& signature) {
        serve_file("offer.json",
                   json{{"version", "1.4.0"}, {"url", url}, {"signature", signature}}.dump());
        auto found =
            check({at("/file/offer.json")}, "1.3.2", PackageKind::AppImage, {{"pubkey", pubkey}});
        // The lambda returns a record, and a fatal gtest assertion works only in a function
        // returning void, so a failed precondition is thrown instead.
        if (!found || !*found) throw std::runtime_error("the check found no update for " + url);
        UpdateRecord record = **found;
        // check() sets the executable to /usr/bin/rururav-bridge. It is replaced here so that the
        // installation works on this test's AppImage.
        record.env.executable = appimage;
        return record;
    };
    const std::string plain =
        "http://127.0.0.1:" + std::to_string(s->http_port) + "/file/release.AppImage";

    struct Case {
        const char* name;
        std::string url;
        std::string signature;
        std::string text;
        bool delivered;  // whether the package's bytes reached the program at all
    };
    const Case cases[] = {
        {"redirect to http", at("/redirect?to=" + plain), release_signature,
         "a redirect to " + plain + " was refused: only https addresses are followed", false},
        {"certificate for another host",
         at("/file/release.AppImage", s->elsewhere_port, "localhost"), release_signature,
         "SSL: no alternative certificate subject name matches target host name", false},
        {"expired certificate", at("/file/release.AppImage", s->expired_port, "localhost"),
         release_signature, "SSL certificate problem: certificate has expired", false},
        {"signature made for another file", at("/file/release.AppImage"), other_signature,
         "the package does not match its signature", true},
    };
    // The manifest comes from the good endpoint each time, so the check succeeds and the fault
    // lies in the download URL or the signature alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UpdateRecord record = record_for(c.url, c.signature);
        std::uint64_t received = 0;
        auto installed = download_and_install(
            record, [&](std::size_t piece, std::optional<std::uint64_t>) { received += piece; },
            {});
        if (installed) {
            ADD_FAILURE() << "installed";
            // An unexpected installation has changed the AppImage, so both content and mode are
            // restored; otherwise the following cases would fail for this one's reason.
            test::write_file(appimage, old_content);  // so the next case starts from the old file
            fs::permissions(appimage, static_cast<fs::perms>(0751));
            continue;
        }
        EXPECT_NE(installed.error().message.find(c.text), std::string::npos)
            << installed.error().message;
        EXPECT_EQ(received, c.delivered ? release.size() : 0u);
        EXPECT_EQ(test::read_file(appimage), old_content);
        EXPECT_EQ(static_cast<unsigned>(fs::status(appimage).permissions()), 0751u);
        // Listing the whole directory, not just comparing the AppImage, also catches a partial or
        // backup file left beside it.
        EXPECT_EQ(test::list_tree(app), std::vector<std::string>{"Rururav.AppImage"});
        EXPECT_TRUE(test::list_tree(tmp).empty());
        EXPECT_TRUE(test::list_tree(cache).empty());
        for (const auto& request : requests()) EXPECT_NE(request["port"], s->http_port);
    }

    // The counterpart to the refused cases: the same release and signature, again through a
    // redirect, but to an https address. Its success shows that the redirect and the test's setup
    // were not what stopped the earlier downloads.
    auto installed = download_and_install(
        record_for(at("/redirect?to=" + at("/file/release.AppImage", 0, "localhost")),
                   release_signature),
        {}, {});
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(test::read_file(appimage), release);
    EXPECT_TRUE(test::list_tree(tmp).empty());
}

}  // namespace
}  // namespace rururav::updater
