/*
 * Checks how the demo server reads its settings, prepares its configuration file and renders its
 * status. The settings tests pass variables in as a map instead of setting them in the process.
 * The file tests work on real files, each test in a new directory that the fixture creates and
 * removes. The dashboard tests fill a status snapshot by hand and look for exact pieces of the
 * page, or parse the JSON back.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "config_file.hpp"
#include "dashboard.hpp"
#include "settings.hpp"

namespace rururav::demo {
namespace {

// Makes a lookup that owns its map, so it stays valid after this function returns. A name that is
// not in the map gives nullopt and a name mapped to "" gives an empty string, which lets a test
// tell an unset variable from an empty one.
EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        const auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

TEST(DemoSettings, PortAcceptsOnlyPlainDecimalInRange) {
    const struct {
        const char* text;
        // Empty ({}) means the text must be refused. Zero and leading zeros are accepted ("00080"
        // is 80), 65535 is the largest value the type holds, and signs, spaces or trailing letters
        // are refused, not skipped.
        std::optional<std::uint16_t> port;
    } cases[] = {
        {"9876", 9876}, {"0", 0},    {"65535", 65535}, {"00080", 80},
        {"65536", {}},  {"-1", {}},  {"+80", {}},      {" 80", {}},
        {"80 ", {}},    {"80a", {}}, {"", {}},         {"99999999999999999999", {}},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_port(c.text);
        if (c.port) {
            ASSERT_TRUE(parsed.has_value()) << c.text;
            EXPECT_EQ(*parsed, *c.port) << c.text;
        } else {
            ASSERT_FALSE(parsed.has_value()) << c.text;
            // The message must quote the input as given; for the empty text that means a pair of
            // quotes with nothing between them.
            EXPECT_NE(parsed.error().message.find(std::string("\"") + c.text + "\""),
                      std::string::npos)
                << parsed.error().message;
        }
    }
}

TEST(DemoSettings, EnvironmentOfTheDesktopApp) {
    const auto settings = settings_from_env(env_of({{"MODE", "web"},
                                                    {"PORT", "9876"},
                                                    {"CONFIG_PATH", "/data/config.json"},
                                                    {"RURURAV_DESKTOP", "true"}}));
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->mode, "web");
    EXPECT_EQ(settings->port, 9876);
    EXPECT_EQ(settings->config_path, "/data/config.json");
    EXPECT_TRUE(settings->started_by_desktop);
    EXPECT_EQ(settings->ready_delay, kDefaultReadyDelay);
}

TEST(DemoSettings, DefaultsWhenStartedByHand) {
    // Empty variables count as unset here: MODE falls back to "web" and CONFIG_PATH to no path.
    // PORT is absent altogether and gives the default port.
    const auto settings = settings_from_env(env_of({{"MODE", ""}, {"CONFIG_PATH", ""}}));
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->mode, "web");
    EXPECT_EQ(settings->port, kDefaultPort);
    EXPECT_FALSE(settings->config_path.has_value());
    EXPECT_FALSE(settings->started_by_desktop);
}

TEST(DemoSettings, MarkerMustBeExactlyTrue) {
    // Other spellings of yes, and even a trailing space, leave the flag off without being an
    // error.
    for (const char* value : {"1", "TRUE", "yes", "true ", ""}) {
        const auto settings = settings_from_env(env_of({{"RURURAV_DESKTOP", value}}));
        ASSERT_TRUE(settings.has_value());
        EXPECT_FALSE(settings->started_by_desktop) << '"' << value << '"';
    }
}

TEST(DemoSettings, BadValuesAreErrors) {
    EXPECT_FALSE(settings_from_env(env_of({{"PORT", "http"}})).has_value());
    EXPECT_FALSE(settings_from_env(env_of({{"RURURAV_DEMO_READY_DELAY_MS", "soon"}})).has_value());
    // 24 hours are 86400000 ms, so this delay is one millisecond longer than a day.
    EXPECT_FALSE(
        settings_from_env(env_of({{"RURURAV_DEMO_READY_DELAY_MS", "86400001"}})).has_value());
    const auto slow = settings_from_env(env_of({{"RURURAV_DEMO_READY_DELAY_MS", "2500"}}));
    ASSERT_TRUE(slow.has_value());
    EXPECT_EQ(slow->ready_delay, std::chrono::milliseconds(2500));
}

// Gives each test its own empty directory, so no test sees files of another. TearDown also runs
// after a failed assertion, so the directory is removed then too.
class DemoConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X in place, so this has to be a writable array, and m_dir may
        // only be taken from it after the call.
        char pattern[] = "/tmp/demo-config-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override {
        std::string command = "rm -rf '" + m_dir + "'";
        (void)std::system(command.c_str());
    }

    std::string path(const std::string& name) const { return m_dir + "/" + name; }

    // Returns the bytes unchanged. A file that cannot be opened gives empty text, the same as an
    // empty file.
    static std::string read(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static void write(const std::string& file, const std::string& text) {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the code under test opens it. Older content is replaced.
        std::ofstream(file, std::ios::binary) << text;
    }

    // Names in the directory other than `keep`: leftovers of a temporary file would show here.
    std::vector<std::string> others(const std::string& keep) const {
        std::vector<std::string> names;
        DIR* dir = ::opendir(m_dir.c_str());
        while (const dirent* entry = ::readdir(dir)) {
            // Copied at once, because the next readdir call may overwrite the entry.
            const std::string name = entry->d_name;
            if (name != "." && name != ".." && name != keep) names.push_back(name);
        }
        ::closedir(dir);
        return names;
    }

    std::string m_dir;
};

TEST_F(DemoConfigFile, MissingFileIsCreatedWholeWithNothingLeftBehind) {
    const auto file = path("config.json");
    const auto state = ensure_config(file, "web", 9876);
    ASSERT_TRUE(state.has_value()) << state.error().message;
    EXPECT_EQ(*state, ConfigState::Created);

    // The last argument turns exceptions off: bad JSON gives a discarded value, which the
    // assertion below reports.
    const auto config = nlohmann::json::parse(read(file), nullptr, false);
    ASSERT_FALSE(config.is_discarded());
    EXPECT_EQ(config["server"]["mode"], "web");
    EXPECT_EQ(config["server"]["port"], 9876);
    EXPECT_TRUE(config["printers"].is_array());
    EXPECT_TRUE(others("config.json").empty());

    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type and keeps the permission bits. A file readable by its owner
    // alone (0600) would fail here.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(DemoConfigFile, ExistingFilesAreNeverRewritten) {
    const struct {
        const char* text;
        // Unreadable JSON is a state of a successful call, not an error, and an empty file belongs
        // to it. The cases share one path, each overwriting the text of the one before.
        ConfigState state;
    } cases[] = {
        {R"({"printers": [{"name": "mine"}], "custom": true})", ConfigState::Existing},
        {"not json {", ConfigState::Invalid},
        {"", ConfigState::Invalid},
    };
    for (const auto& c : cases) {
        const auto file = path("config.json");
        write(file, c.text);
        const auto state = ensure_config(file, "web", 9876);
        ASSERT_TRUE(state.has_value()) << state.error().message;
        EXPECT_EQ(*state, c.state) << c.text;
        EXPECT_EQ(read(file), c.text);
        EXPECT_TRUE(others("config.json").empty());
    }
}

TEST_F(DemoConfigFile, UnusablePathsAreErrorsNamingThePath) {
    // The parent directory does not exist, which must be an error. The second half covers a path
    // that exists but is a directory.
    const auto in_missing_dir = path("missing/config.json");
    const auto missing = ensure_config(in_missing_dir, "web", 9876);
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().message.find(in_missing_dir), std::string::npos);

    ASSERT_EQ(::mkdir(path("a-directory").c_str(), 0755), 0);
    const auto directory = ensure_config(path("a-directory"), "web", 9876);
    ASSERT_FALSE(directory.has_value());
    EXPECT_NE(directory.error().message.find("a-directory"), std::string::npos);
}

TEST(DemoDashboard, ValuesAreEscapedAndNeverExpandedAgain) {
    StatusSnapshot status;
    // The mode has the form of a placeholder. If filled-in values were searched for placeholders
    // again, the path would turn up in the mode's field.
    status.mode = "{{CONFIG_PATH}}";
    status.port = 9876;
    status.config_path = "/home/<b>&\"o'brien\"/config.json";
    status.config_state = "created";
    status.ready = true;
    const auto page = dashboard_page(status);

    EXPECT_NE(page.find("/home/&lt;b&gt;&amp;&quot;o&#39;brien&quot;/config.json"),
              std::string::npos);
    EXPECT_EQ(page.find("<b>&"), std::string::npos);
    // The mode is shown literally; the config path appears once, in its own field.
    EXPECT_NE(page.find(">{{CONFIG_PATH}}</dd>"), std::string::npos);
    // Equal first and last positions mean a single occurrence; the search for the whole escaped
    // path above has already shown that there is one.
    EXPECT_EQ(page.find("o&#39;brien"), page.rfind("o&#39;brien"));
    EXPECT_NE(page.find(">Running<"), std::string::npos);
    EXPECT_NE(page.find("No printers connected yet"), std::string::npos);
}

TEST(DemoDashboard, StatusJsonSurvivesInvalidUtf8) {
    StatusSnapshot status;
    status.mode = "web";
    status.port = 1234;
    // Neither byte can occur in UTF-8, and the JSON library by default throws when it writes such
    // a string. Each must come out as its own U+FFFD, which is EF BF BD in bytes.
    status.config_path = "/tmp/\xff\xfe/config.json";
    status.config_state = "created";
    status.started_by_desktop = true;
    status.uptime_seconds = 7;
    const auto json = nlohmann::json::parse(status_json(status), nullptr, false);
    ASSERT_FALSE(json.is_discarded());
    EXPECT_EQ(json["config_path"], "/tmp/\xEF\xBF\xBD\xEF\xBF\xBD/config.json");
    EXPECT_EQ(json["port"], 1234);
    EXPECT_EQ(json["started_by_desktop"], true);
    EXPECT_EQ(json["uptime_seconds"], 7);
}

TEST(DemoDashboard, UptimeText) {
    // The leading unit is not padded, the later ones have two digits. 3725 is 3600 + 2 * 60 + 5,
    // so "1h 02m 05s". From one day on the seconds are dropped: 90061 is 86400 + 3600 + 60 + 1 and
    // gives "1d 01h 01m".
    const struct {
        std::uint64_t seconds;
        const char* text;
    } cases[] = {
        {0, "0s"},
        {59, "59s"},
        {60, "1m 00s"},
        {3599, "59m 59s"},
        {3600, "1h 00m 00s"},
        {3725, "1h 02m 05s"},
        {86399, "23h 59m 59s"},
        {90061, "1d 01h 01m"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_uptime(c.seconds), c.text) << c.seconds;
}

}  // namespace
}  // namespace rururav::demo
