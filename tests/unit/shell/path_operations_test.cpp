/*
 * Pins the results of the path functions on plain strings. The inputs need not exist on disk, and
 * the expected values fix the edge cases: empty input, the root, trailing slashes and names that
 * begin with a dot.
 */
#include <gtest/gtest.h>

#include "shell/path_operations.hpp"

namespace rururav::shell {
namespace {

TEST(PathCommandsTest, TextOperations) {
    // A trailing slash survives normalizing, ".." cannot climb above the root, and leading ".."
    // parts of a relative path are kept.
    const std::pair<const char*, const char*> normalize[] = {
        {"", "."}, {".", "."}, {"/", "/"}, {"//a//b/", "/a/b/"}, {"a/./b/../c", "a/c"},
        {"/../a", "/a"}, {"../../a", "../../a"}, {"a/..", "."}, {"a/../..", ".."},
    };
    for (const auto& [in, out] : normalize) EXPECT_EQ(path_normalize(in), out) << in;

    EXPECT_EQ(path_join({"/home", "user", "../other", "file.txt"}), "/home/other/file.txt");
    // Empty parts are skipped, and a later part with a leading slash does not restart the path.
    EXPECT_EQ(path_join({"a", "", "/b"}), "a/b");
    EXPECT_EQ(path_join({}), ".");

    const std::pair<const char*, const char*> dirname[] = {
        {"/a/b/c.txt", "/a/b"}, {"/a/b/", "/a"}, {"/a", "/"}, {"/", "/"}, {"a", "."}, {"", "."},
        {"a/b", "a"},
    };
    for (const auto& [in, out] : dirname) EXPECT_EQ(path_dirname(in), out) << in;

    EXPECT_EQ(path_basename("/a/b/c.txt"), "c.txt");
    EXPECT_EQ(path_basename("/a/b/"), "b");
    EXPECT_EQ(path_basename("/a/b/c.txt", ".txt"), "c");
    EXPECT_EQ(path_basename("/a/.txt", ".txt"), ".txt");
    EXPECT_EQ(path_basename("/"), "");

    // A leading dot belongs to the name, so ".bashrc" has no extension, and a dot in a directory
    // name does not count.
    const std::pair<const char*, const char*> extname[] = {
        {"c.txt", ".txt"}, {"/a/b.tar.gz", ".gz"}, {".bashrc", ""}, {"a.", "."}, {"a", ""},
        {"/a.d/b", ""},
    };
    for (const auto& [in, out] : extname) EXPECT_EQ(path_extname(in), out) << in;
}

}  // namespace
}  // namespace rururav::shell
