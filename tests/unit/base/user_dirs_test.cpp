#include "base/user_dirs.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/scoped_env.hpp"

namespace rururav {
namespace {

using test_support::ScopedEnv;

// The account's home as the password database has it.
std::string account_home() {
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384U, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return {};
    return found->pw_dir;
}

// Each directory takes its variable only when it holds an absolute path (relative values are
// invalid and ignored); otherwise its place under the home directory, which is $HOME when set and
// not empty, else the account's. Without a runtime directory the cache directory stands in.
TEST(UserDirs, EachDirectoryFollowsItsVariableOnlyWhenItIsAbsolute) {
    const std::string account = account_home();
    ASSERT_FALSE(account.empty());
    struct Case {
        const char* xdg;   // the value of every XDG_*_HOME variable and of XDG_RUNTIME_DIR
        const char* home;  // HOME
        std::string home_used;
    };
    const std::vector<Case> cases = {
        {nullptr, "/home/user", "/home/user"},
        {"/x/y", "/home/user", ""},
        {"relative/xdg", "/home/user", "/home/user"},
        {"", "/home/user", "/home/user"},
        {nullptr, "", account},
        {nullptr, nullptr, account},
    };
    const char* const variables[] = {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME",
                                     "XDG_STATE_HOME", "XDG_RUNTIME_DIR"};
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string("XDG=") + (k.xdg ? k.xdg : "(unset)") +
                     " HOME=" + (k.home ? k.home : "(unset)"));
        ScopedEnv home("HOME", k.home);
        std::optional<ScopedEnv> set[std::size(variables)];
        for (std::size_t i = 0; i < std::size(variables); ++i) set[i].emplace(variables[i], k.xdg);
        const auto under_home = [&](const char* rest) {
            return k.home_used.empty() ? std::string(k.xdg) : k.home_used + rest;
        };
        const std::pair<Result<std::filesystem::path>, std::string> expected[] = {
            {user_data_directory(), under_home("/.local/share")},
            {user_cache_directory(), under_home("/.cache")},
            {user_config_directory(), under_home("/.config")},
            {user_state_directory(), under_home("/.local/state")},
            {user_runtime_directory(), under_home("/.cache")},
        };
        for (const auto& [found, want] : expected) {
            ASSERT_TRUE(found) << found.error().message;
            EXPECT_EQ(found->native(), want);
        }
    }
}

}  // namespace
}  // namespace rururav
