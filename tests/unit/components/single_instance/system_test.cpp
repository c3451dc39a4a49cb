// What the guard reads of its own process, and the claims that cannot reach a bus. Each case runs
// in a process of its own, so changing the environment and the working directory is safe.

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "components/single_instance/guard.hpp"

namespace si = rururav::single_instance;
namespace fs = std::filesystem;

namespace {

// A private temporary directory; the test's working directory is restored on the way out.
class TempDirFixture : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "si-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = fs::canonical(pattern);
        m_saved_cwd = fs::current_path();
    }
    void TearDown() override {
        fs::current_path(m_saved_cwd);
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }
    fs::path m_dir;
    fs::path m_saved_cwd;
};

using SingleInstanceOwnProcess = TempDirFixture;

TEST_F(SingleInstanceOwnProcess, WorkingDirectoryIsReportedAsText) {
    const fs::path dir = m_dir / "caf\xc3\xa9 dir";
    fs::create_directory(dir);
    fs::current_path(dir);
    EXPECT_EQ(si::own_working_directory(), dir.string());
}

TEST_F(SingleInstanceOwnProcess, WorkingDirectoryThatIsNotUtf8IsEmpty) {
    const fs::path dir = m_dir / "bad\xff\xfe";
    fs::create_directory(dir);
    fs::current_path(dir);
    EXPECT_EQ(si::own_working_directory(), "");
}

TEST_F(SingleInstanceOwnProcess, WorkingDirectoryThatWasRemovedIsEmpty) {
    const fs::path dir = m_dir / "gone";
    fs::create_directory(dir);
    fs::current_path(dir);
    fs::remove(dir);
    EXPECT_EQ(si::own_working_directory(), "");
}

TEST_F(SingleInstanceOwnProcess, LongWorkingDirectoryIsReportedWhole) {
    fs::path dir = m_dir;
    for (int i = 0; i < 12; ++i) dir /= std::string(60, static_cast<char>('a' + i));
    fs::create_directories(dir);
    fs::current_path(dir);
    EXPECT_GT(dir.string().size(), 256U);
    EXPECT_EQ(si::own_working_directory(), dir.string());
}

TEST(SingleInstanceOwnArguments, ProgramPathFirstThenEveryArgument) {
    const auto arguments = si::own_arguments();
    ASSERT_FALSE(arguments.empty());
    EXPECT_EQ(arguments[0], program_invocation_name);
    // CTest starts each case with a filter argument.
    bool has_filter = false;
    for (const auto& argument : arguments)
        has_filter = has_filter || argument.starts_with("--gtest_filter=");
    EXPECT_TRUE(has_filter);
}

// Sets or clears environment variables for one test, restoring them afterwards.
class ScopedEnv {
public:
    void set(const char* name, std::optional<std::string> value) {
        const char* old = std::getenv(name);
        m_saved.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

using SingleInstanceWithoutBus = TempDirFixture;

TEST_F(SingleInstanceWithoutBus, UnreachableOrMalformedAddressRunsUnguarded) {
    const std::vector<std::string> addresses = {
        "unix:path=" + (m_dir / "no-bus-here").string(),
        "this is not a bus address",
        "unix:",
        "nosuchtransport:foo=bar",
    };
    for (const auto& address : addresses) {
        SCOPED_TRACE(address);
        ScopedEnv env;
        env.set("DBUS_SESSION_BUS_ADDRESS", address);
        std::atomic<int> calls = 0;
        auto outcome = si::Guard::claim("com.rururav.test.nobus", [&](auto, auto) { ++calls; });
        EXPECT_EQ(outcome.outcome, si::Outcome::Unguarded);
        EXPECT_EQ(outcome.guard, nullptr);
        EXPECT_FALSE(outcome.error.message.empty());
        EXPECT_EQ(calls.load(), 0);
    }
}

TEST_F(SingleInstanceWithoutBus, NoAddressAtAllRunsUnguarded) {
    ScopedEnv env;
    env.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    // No bus socket in the runtime directory, and no display a bus could be started for.
    env.set("XDG_RUNTIME_DIR", m_dir.string());
    env.set("DISPLAY", std::nullopt);
    auto outcome = si::Guard::claim("com.rururav.test.nobus", [](auto, auto) {});
    EXPECT_EQ(outcome.outcome, si::Outcome::Unguarded);
    EXPECT_EQ(outcome.guard, nullptr);
}

TEST(SingleInstanceBadIdentifier, IdentifiersThatGiveNoBusNameRunUnguarded) {
    // Refused before any connection is tried, so the result does not depend on a bus.
    for (const std::string identifier : {"", "com..x", "com.1x", "com.ex ample", "com.caf\xc3\xa9",
                                         ":1.42", "com.rururav/bridge"}) {
        SCOPED_TRACE(identifier);
        auto outcome = si::Guard::claim(identifier, [](auto, auto) {});
        EXPECT_EQ(outcome.outcome, si::Outcome::Unguarded);
        EXPECT_NE(outcome.error.message.find("Not a usable bus name"), std::string::npos)
            << outcome.error.message;
    }
}

}  // namespace
