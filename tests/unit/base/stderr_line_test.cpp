/*
 * Checks the bytes that stderr_line puts on standard error, first for single lines and then for
 * lines written by eight threads at once. Both tests capture the standard error of the process
 * through gtest and compare what arrived, so other output there during a test would break them.
 */
#include "base/stderr_line.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace rururav {
namespace {

TEST(StderrLine, ALineIsTheTagABlankTheTextAndALineFeed) {
    struct Case {
        std::string_view tag;
        std::string text;
        std::string line;
    };
    // An empty text still gives the tag, the blank and the line feed, while kNone leaves out the
    // blank together with the tag.
    const std::vector<Case> cases = {
        {stderr_tag::kUpdater, "Failed to check for updates: refused",
         "[updater] Failed to check for updates: refused\n"},
        {stderr_tag::kShell, "Failed to spawn sidecar: No such file or directory (os error 2)",
         "[shell] Failed to spawn sidecar: No such file or directory (os error 2)\n"},
        {stderr_tag::kShell, "", "[shell] \n"},
        {stderr_tag::kNone, "not using /tmp for private files: why",
         "not using /tmp for private files: why\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.line);
        ::testing::internal::CaptureStderr();
        stderr_line(k.tag, k.text);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), k.line);
    }
}

TEST(StderrLine, LinesOfDifferentThreadsNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    // Long enough that a line written in pieces would be cut by the others.
    const std::string body(2000, 'x');
    ::testing::internal::CaptureStderr();
    {
        // The threads are joined when the vector goes at the end of this block, so all lines are
        // written before the captured text is fetched.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t, &body] {
                for (int i = 0; i < kLines; ++i)
                    stderr_line(stderr_tag::kShell,
                                std::to_string(t) + ":" + std::to_string(i) + ":" + body);
            });
        }
    }
    std::istringstream said(::testing::internal::GetCapturedStderr());
    std::set<std::string> seen;
    std::string line;
    int count = 0;
    while (std::getline(said, line)) {
        ++count;
        ASSERT_EQ(line.rfind("[shell] ", 0), 0U) << line.substr(0, 40);
        // The body holds no colon, so the last one ends the key: "[shell] 3:17:xxx" has its key
        // "3:17" from position 8, just after the tag and blank.
        const auto end = line.rfind(':');
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(line.substr(end + 1), body);
        seen.insert(line.substr(8, end - 8));
    }
    // The count shows that no line is missing or extra, and the set that none stands in twice for
    // another: both must be 8 * 200 = 1600.
    EXPECT_EQ(count, kThreads * kLines);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace rururav
