/*
 * Runs the early command-line options against a temporary file and checks both the returned status
 * and the printed text. Each case goes through one helper that captures the output, so the test
 * itself only compares.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "executable/early_options.hpp"

namespace rururav {
namespace {

struct Answer {
    std::optional<int> status;
    std::string printed;
};

// Calls the function with a temporary file as its output and reads back what it wrote. The file is
// deleted when it is closed.
Answer answer(const std::vector<const char*>& arguments) {
    std::FILE* out = std::tmpfile();
    if (out == nullptr) throw std::runtime_error("tmpfile failed");
    Answer result;
    result.status = answer_early_options(arguments, "1.3.2", out);
    // Needed between writing and reading the same stream, and it takes the read back to the first
    // byte.
    std::rewind(out);
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, out)) > 0) result.printed.append(buffer, n);
    std::fclose(out);
    return result;
}

TEST(EarlyOptions, VersionAndHelpAreAnsweredAndEveryOtherArgumentIsLeftAlone) {
    const std::string version = "rururav-bridge 1.3.2\n";
    struct Case {
        std::vector<const char*> arguments;
        // nullopt means not answered, and then nothing may be printed. The first known option
        // decides when both are given, an unknown argument before it is passed over, and "--" ends
        // the search.
        std::optional<int> status;
        bool help;  // the usage is printed (else the version line, or nothing)
    };
    const std::vector<Case> cases = {
        {{"--version"}, 0, false},
        {{"--help"}, 0, true},
        {{"some-url", "--version"}, 0, false},
        {{"--version", "--help"}, 0, false},
        {{"--help", "--version"}, 0, true},
        {{}, std::nullopt, false},
        {{"--verbose"}, std::nullopt, false},
        {{"-h"}, std::nullopt, false},
        {{"--version=1"}, std::nullopt, false},
        {{"version"}, std::nullopt, false},
        {{"--", "--version"}, std::nullopt, false},
    };
    for (const auto& k : cases) {
        std::string shown;
        for (const char* a : k.arguments) shown += std::string(a) + " ";
        SCOPED_TRACE(shown);
        const Answer got = answer(k.arguments);
        EXPECT_EQ(got.status, k.status);
        if (!k.status) {
            EXPECT_EQ(got.printed, "");
        } else if (k.help) {
            // Only the start, one option line and the end are fixed, so lines can be added between
            // them.
            EXPECT_TRUE(got.printed.starts_with("Usage: rururav-bridge [--version | --help]\n"));
            EXPECT_NE(got.printed.find("  --version  print the version and exit\n"),
                      std::string::npos);
            EXPECT_TRUE(got.printed.ends_with("  --help     print this help and exit\n"));
        } else {
            EXPECT_EQ(got.printed, version);
        }
    }
}

}  // namespace
}  // namespace rururav
