/*
 * Tests where the application keeps its data, where it looks for resources and what environment
 * the server is started with. PathShell answers the path questions in place of a real shell: a
 * test sets its data_dir or resources function, and resolve_data_paths or resolve_resource_dir
 * turns the answer, or its failure, into paths. default_app_data_dir is checked under changed
 * XDG_DATA_HOME and HOME values. The last test starts a real child that prints the arguments and
 * variables it received.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/paths.hpp"
#include "components/launcher/launcher.hpp"
#include "support/temp_dir.hpp"
#include "support/scoped_env.hpp"

namespace rururav::app {
namespace {

using test_support::ScopedEnv;

using test_support::TempDir;

namespace fs = std::filesystem;

// A shell whose path answers are set by the test; window requests are not used here.
class PathShell final : public ShellPort {
public:
    // Fails unless a test replaces it, so a shell left alone behaves like one that cannot resolve
    // its directories.
    std::function<Result<fs::path>()> data_dir = [] { return Result<fs::path>(fail("none")); };
    std::function<Result<fs::path>()> resources = [] { return Result<fs::path>(fail("none")); };

    bool has_window(std::string_view) override { return false; }
    Status navigate(std::string_view, const std::string&) override { return fail("no window"); }
    Status wait_for_load(std::string_view, std::chrono::milliseconds) override {
        return fail("no window");
    }
    Status show(std::string_view) override { return fail("no window"); }
    Status hide(std::string_view) override { return fail("no window"); }
    Status focus(std::string_view) override { return fail("no window"); }
    Result<fs::path> app_data_dir() override { return data_dir(); }
    Result<fs::path> resource_dir() override { return resources(); }
};

// U+FFFD in UTF-8. It is expected once for each invalid byte, so the two bytes FF FE in a
// directory name become two of them.
const std::string kReplacement = "\xEF\xBF\xBD";

TEST(SupervisionPaths, DataDirectoryIsCreatedAndPathsBuiltAsText) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "existing");
    std::ofstream(tmp.path() / "existing" / "config.json") << "{\"kept\":true}";
    // A plain file where a parent directory would be needed, so creating "a_file/app" must fail.
    std::ofstream(tmp.path() / "a_file") << "x";

    // dir is the shell's answer, and the two paths are the text expected from it. dir_exists_after
    // matters only when dir holds a path.
    struct Case {
        std::string name;
        Result<fs::path> dir;
        std::string config_path;
        std::string log_path;
        bool dir_exists_after;
    };
    const std::string base = tmp.path().native();
    // Both paths are returned even when the directory cannot be created. If the shell gives no
    // directory at all, the bare file names remain, which are relative to the working directory.
    // In the case that is not valid UTF-8, the directory is made under its raw bytes while the
    // returned text carries replacement characters, so the two differ.
    const std::vector<Case> cases = {
        {"nested, missing parents", tmp.path() / "x" / "y" / "com.rururav.bridge",
         base + "/x/y/com.rururav.bridge/config.json", base + "/x/y/com.rururav.bridge/bridge.log",
         true},
        {"existing", tmp.path() / "existing", base + "/existing/config.json",
         base + "/existing/bridge.log", true},
        {"not valid UTF-8", tmp.path() / "d\xff\xfe" / "app",
         base + "/d" + kReplacement + kReplacement + "/app/config.json",
         base + "/d" + kReplacement + kReplacement + "/app/bridge.log", true},
        {"cannot be created", tmp.path() / "a_file" / "app", base + "/a_file/app/config.json",
         base + "/a_file/app/bridge.log", false},
        {"not resolvable", fail("no home"), "config.json", "bridge.log", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        PathShell shell;
        shell.data_dir = [&] { return k.dir; };
        const DataPaths paths = resolve_data_paths(shell);
        EXPECT_EQ(paths.config_path, k.config_path);
        EXPECT_EQ(paths.log_path, k.log_path);
        // A failed result holds no path to look at, so the directory is checked only where there
        // is one.
        if (k.dir) {
            EXPECT_EQ(fs::is_directory(*k.dir), k.dir_exists_after);
        }
    }
    // Resolving the paths must leave a configuration that is already there untouched.
    std::ifstream kept(tmp.path() / "existing" / "config.json");
    std::stringstream content;
    content << kept.rdbuf();
    EXPECT_EQ(content.str(), "{\"kept\":true}");
}

TEST(SupervisionPaths, DefaultDataDirectoryFollowsXdgDataHomeOrHome) {
    // The home directory from the account database, which is the expected fallback when HOME is
    // set but empty.
    const std::string account_home = [] {
        const passwd* entry = getpwuid(getuid());
        return entry != nullptr ? std::string(entry->pw_dir) : std::string();
    }();
    struct Case {
        const char* xdg;
        const char* home;
        std::string expected;
    };
    // XDG_DATA_HOME counts only when it is an absolute path; a relative or empty value is passed
    // over in favour of HOME with .local/share. A null pointer stands for an unset variable.
    const std::vector<Case> cases = {
        {nullptr, "/home/user", "/home/user/.local/share/com.rururav.bridge"},
        {"/data/xdg", "/home/user", "/data/xdg/com.rururav.bridge"},
        {"relative/xdg", "/home/user", "/home/user/.local/share/com.rururav.bridge"},
        {"", "/home/user", "/home/user/.local/share/com.rururav.bridge"},
        {nullptr, "", account_home + "/.local/share/com.rururav.bridge"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string("XDG_DATA_HOME=") + (k.xdg ? k.xdg : "(unset)") +
                     " HOME=" + k.home);
        ScopedEnv xdg("XDG_DATA_HOME", k.xdg);
        ScopedEnv home("HOME", k.home);
        auto dir = default_app_data_dir("com.rururav.bridge");
        ASSERT_TRUE(dir) << dir.error().message;
        EXPECT_EQ(dir->native(), k.expected);
    }
}

TEST(SupervisionPaths, XdgDataHomeNotYetExistingIsCreatedWithItsParents) {
    TempDir tmp;
    const fs::path xdg = tmp.path() / "deep" / "er" / "share";
    ScopedEnv env("XDG_DATA_HOME", xdg.c_str());
    PathShell shell;
    shell.data_dir = [] { return default_app_data_dir("com.rururav.bridge"); };
    const DataPaths paths = resolve_data_paths(shell);
    EXPECT_TRUE(fs::is_directory(xdg / "com.rururav.bridge"));
    EXPECT_EQ(paths.log_path, (xdg / "com.rururav.bridge" / "bridge.log").native());
    EXPECT_EQ(paths.config_path, (xdg / "com.rururav.bridge" / "config.json").native());
}

TEST(SupervisionPaths, ResourceDirectoryFallsBackToTheEmptyPath) {
    PathShell shell;
    // The default resources function fails, and that failure becomes an empty path rather than an
    // error.
    EXPECT_EQ(resolve_resource_dir(shell), fs::path());
    shell.resources = [] { return Result<fs::path>(fs::path("/usr/lib/rururav-bridge")); };
    EXPECT_EQ(resolve_resource_dir(shell), fs::path("/usr/lib/rururav-bridge"));
}

TEST(SupervisionPaths, ServerSeesTheLaunchEnvironmentInOrderAndNoArguments) {
    ASSERT_EQ(setenv("PORT", "1111", 1), 0);  // an inherited value to be replaced
    launcher::Command command(CHILD_TOOL);
    command.env("CHILD_SCRIPT", "args,env");
    // Variables are added in the order launch_environment lists them, and the tail compared below
    // depends on that order.
    for (auto& [name, value] : launch_environment("/data/caf\xC3\xA9/config.json"))
        command.env(name, value);
    auto spawned = command.spawn();
    ASSERT_TRUE(spawned) << spawned.error().message;
    std::vector<std::string> lines;
    while (auto event = spawned->events->pop()) {
        if (auto* line = std::get_if<launcher::StdoutLine>(&*event)) lines.push_back(line->bytes);
    }
    // Guards the access to lines[0] and the step back of four from the end.
    ASSERT_GE(lines.size(), 6U);
    // The program name alone makes a count of 1, so no argument was passed.
    EXPECT_EQ(lines[0], "argc 1");
    const std::vector<std::string> tail(lines.end() - 4, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"env MODE=web", "env PORT=9876",
                                               "env CONFIG_PATH=/data/caf\xC3\xA9/config.json",
                                               "env RURURAV_DESKTOP=true"}));
    // If the inherited PORT=1111 were kept beside the new value, this would count 2.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("env PORT="); }),
              1);
}

}  // namespace
}  // namespace rururav::app
