#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "components/updater/check.hpp"
#include "update_test_support.hpp"
#include "support/scoped_env.hpp"

namespace rururav::updater {
namespace {

using test_support::ScopedEnv;

UpdaterConfig config_with(std::vector<std::string> endpoints) {
    UpdaterConfig config;
    config.endpoints = std::move(endpoints);
    config.pubkey = "k";
    return config;
}

TEST(UpdaterCreate, RefusesAnEmptyEndpointListFirst) {
    const std::string expected = "Updater does not have any endpoints set.";
    auto from_text = Updater::create(config_with({}), "not a version");
    ASSERT_FALSE(from_text);
    EXPECT_EQ(from_text.error().message, expected);
    auto from_env = Updater::create(config_with({}), UpdaterEnv{});
    ASSERT_FALSE(from_env);
    EXPECT_EQ(from_env.error().message, expected);

    auto bad_version = Updater::create(config_with({"https://h/"}), "1.3");
    ASSERT_FALSE(bad_version);
    EXPECT_EQ(bad_version.error().message,
              "unexpected end of input after the minor version number");
}

TEST(UpdaterCreate, FindsTheExecutableOrTheAppImage) {
    {
        ScopedEnv appimage("APPIMAGE", nullptr);
        auto updater = Updater::create(config_with({"https://h/"}), "1.3.2");
        ASSERT_TRUE(updater) << updater.error().message;
        EXPECT_EQ(updater->env().executable.filename(), "updater_check_test");
        EXPECT_TRUE(updater->env().executable.is_absolute());
        EXPECT_EQ(updater->env().version.to_string(), "1.3.2");
        EXPECT_EQ(updater->env().kind, std::nullopt);  // the test binary is not marked
    }
    {
        // An APPIMAGE this program merely inherited names another program's file: not ours.
        ScopedEnv appimage("APPIMAGE", "/home/someone/Apps/Other_Tool.AppImage");
        auto updater = Updater::create(config_with({"https://h/"}), "1.3.2+7");
        ASSERT_TRUE(updater) << updater.error().message;
        EXPECT_EQ(updater->env().executable.filename(), "updater_check_test");
        EXPECT_EQ(updater->env().version.to_string(), "1.3.2+7");
    }
}

// The file an update replaces, as a program started with a given environment works it out: the
// probe is a copy of a small program linked with the updater, marked with each kind, started by
// this test (so this test's executable is its parent, in the place an image's runtime would be).
// APPIMAGE is believed only when the probe lies inside APPDIR and its parent runs from the file
// APPIMAGE names; an APPIMAGE inherited from another program (a terminal that runs as an AppImage)
// never is, whatever the kind. The kind (plugin:app|bundle_type) stays the executable's mark.
TEST(UpdaterCreate, BelievesAppImageOnlyFromTheImageThatStartedTheProgram) {
    namespace fs = std::filesystem;
    testing::TempDir dir;
    const fs::path own_image = fs::read_symlink("/proc/self/exe");  // the probe's parent
    const fs::path foreign_image = dir.path() / "Other_Tool.AppImage";
    const fs::path foreign_appdir = dir.path() / ".mount_Other";
    testing::write_file(foreign_image, "another program's image\n");
    fs::create_directories(foreign_appdir / "usr" / "bin");

    struct Env {
        const char* appimage;
        const char* appdir;
    };
    struct Case {
        const char* name;
        bool inside;  // the probe lies inside the image directory "image"
        Env env;
        bool believed;
    };
    const std::string own = own_image.string();
    const std::string foreign = foreign_image.string();
    const std::string foreign_dir = foreign_appdir.string();
    const std::string image_dir = (dir.path() / "image").string();
    const Case cases[] = {
        {"no AppImage variables", false, {nullptr, nullptr}, false},
        {"inherited APPIMAGE alone", false, {foreign.c_str(), nullptr}, false},
        {"inherited APPIMAGE and APPDIR", false, {foreign.c_str(), foreign_dir.c_str()}, false},
        {"the parent's file, but not inside APPDIR", false, {own.c_str(), foreign_dir.c_str()},
         false},
        {"inside APPDIR, but APPIMAGE is not the parent's file", true,
         {foreign.c_str(), image_dir.c_str()}, false},
        {"inside APPDIR, relative APPIMAGE", true, {"Other_Tool.AppImage", image_dir.c_str()},
         false},
        {"inside APPDIR, relative APPDIR", true, {own.c_str(), "image"}, false},
        {"started by its own image", true, {own.c_str(), image_dir.c_str()}, true},
    };
    for (const char* kind : {"deb", "rpm", "appimage", "unknown"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kind) + ": " + c.name);
            const fs::path bin = dir.path() / (c.inside ? "image/usr/bin" : "outside");
            fs::create_directories(bin);
            const fs::path probe = bin / (std::string("probe-") + kind);
            if (!fs::exists(probe)) {
                fs::copy_file(RURURAV_KIND_PROBE, probe);
                if (std::string_view(kind) != "unknown") {
                    ASSERT_EQ(testing::run_program({RURURAV_MARK_SCRIPT, probe.string(), kind})
                                  .exit_status,
                              0);
                }
            }
            ScopedEnv appimage("APPIMAGE", c.env.appimage);
            ScopedEnv appdir("APPDIR", c.env.appdir);
            const auto ran = testing::run_program({probe.string(), "updater-env"});
            ASSERT_EQ(ran.exit_status, 0) << ran.output;
            const std::string replaced = c.believed ? own : probe.string();
            EXPECT_EQ(ran.output, std::string(kind) + " " + replaced + "\n");
        }
    }
}

TEST(UpdaterOptions, CertificateLocationsComeFromTheEnvironmentOrTheDefaults) {
    auto updater = Updater::create(config_with({"https://h/"}), "1.3.2");
    ASSERT_TRUE(updater);
    {
        ScopedEnv file("SSL_CERT_FILE", nullptr);
        ScopedEnv dir("SSL_CERT_DIR", nullptr);
        const auto options = updater->client_options();
        EXPECT_EQ(options.ca_file, "/etc/ssl/certs/ca-certificates.crt");
        EXPECT_EQ(options.ca_path, "/etc/ssl/certs");
        // The defaults are handed to the client, never written into the environment.
        EXPECT_EQ(std::getenv("SSL_CERT_FILE"), nullptr);
        EXPECT_EQ(std::getenv("SSL_CERT_DIR"), nullptr);
    }
    {
        ScopedEnv file("SSL_CERT_FILE", "/opt/ca/bundle.pem");
        ScopedEnv dir("SSL_CERT_DIR", "/opt/ca/dir");
        const auto options = updater->client_options();
        EXPECT_EQ(options.ca_file, "/opt/ca/bundle.pem");
        EXPECT_EQ(options.ca_path, "/opt/ca/dir");
    }
}

TEST(UpdaterOptions, SwitchesUserAgentAndRedirects) {
    struct Case {
        bool insecure, certs, hosts;
    };
    for (const Case c : {Case{false, false, false}, Case{true, false, false},
                         Case{false, true, false}, Case{false, false, true}}) {
        UpdaterConfig config = config_with({"https://h/"});
        config.dangerous_insecure_transport_protocol = c.insecure;
        config.dangerous_accept_invalid_certs = c.certs;
        config.dangerous_accept_invalid_hostnames = c.hosts;
        auto updater = Updater::create(config, "1.3.2");
        ASSERT_TRUE(updater);
        const auto options = updater->client_options();
        EXPECT_EQ(options.user_agent, "rururav-bridge-updater/1.3.2");
        EXPECT_EQ(options.verify_peer, !c.certs);
        EXPECT_EQ(options.verify_host, !c.hosts);
        EXPECT_FALSE(options.timeout_ms);
        EXPECT_TRUE(options.follow_redirects);
        EXPECT_EQ(options.redirects_https_only, !c.insecure);
    }
}

TEST(UpdaterPlatformKeys, KindFirstThenThePlainKey) {
    EXPECT_EQ(platform_keys(PackageKind::Deb),
              (std::vector<std::string>{"linux-x86_64-deb", "linux-x86_64"}));
    EXPECT_EQ(platform_keys(PackageKind::AppImage),
              (std::vector<std::string>{"linux-x86_64-appimage", "linux-x86_64"}));
    EXPECT_EQ(platform_keys(std::nullopt), (std::vector<std::string>{"linux-x86_64"}));
}

TEST(UpdaterCheck, UrlThatDoesNotParseEndsTheCheck) {
    // Only reachable with a configuration that was not read by parse_updater_config.
    UpdaterEnv env;
    env.version = *parse_version("1.3.2");
    auto updater =
        Updater::create(config_with({"https://bad host/?t={{target}}", "https://h/"}), env);
    ASSERT_TRUE(updater);
    auto result = updater->check();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Bad hostname");
}

}  // namespace
}  // namespace rururav::updater
