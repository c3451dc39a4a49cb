#include "base/user_dirs.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>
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

TEST(UserDirs, DataAndCacheFollowTheirVariableOnlyWhenItIsAbsolute) {
    const std::string account = account_home();
    ASSERT_FALSE(account.empty());
    struct Case {
        const char* xdg;
        const char* home;
        std::string data;
        std::string cache;
    };
    const std::vector<Case> cases = {
        {nullptr, "/home/user", "/home/user/.local/share", "/home/user/.cache"},
        {"/x/y", "/home/user", "/x/y", "/x/y"},
        {"relative/xdg", "/home/user", "/home/user/.local/share", "/home/user/.cache"},
        {"", "/home/user", "/home/user/.local/share", "/home/user/.cache"},
        {nullptr, "", account + "/.local/share", account + "/.cache"},
        {nullptr, nullptr, account + "/.local/share", account + "/.cache"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string("XDG=") + (k.xdg ? k.xdg : "(unset)") +
                     " HOME=" + (k.home ? k.home : "(unset)"));
        ScopedEnv home("HOME", k.home);
        ScopedEnv data_var("XDG_DATA_HOME", k.xdg);
        ScopedEnv cache_var("XDG_CACHE_HOME", k.xdg);
        auto data = user_data_directory();
        auto cache = user_cache_directory();
        ASSERT_TRUE(data) << data.error().message;
        ASSERT_TRUE(cache) << cache.error().message;
        EXPECT_EQ(data->native(), k.data);
        EXPECT_EQ(cache->native(), k.cache);
    }
}

}  // namespace
}  // namespace rururav
