/*
 * Checks with_changes, which takes environment entries of the form NAME=value and a list of
 * changes and gives the new entries. A change with a value drops the old entry and puts the new
 * one at the end, one without a value only drops it, and the other entries keep their order.
 */
#include "base/working_directory.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rururav {
namespace {

using Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;

TEST(WorkingDirectoryEnvironment, ChangesReplaceAddAndRemoveOnlyTheNamedVariables) {
    struct Case {
        const char* what;
        std::vector<std::string> entries;
        Changes changes;
        std::vector<std::string> expected;
    };
    // A name ends at the first equals sign, so "B=A=3" is the variable B with the value "A=3" and
    // stays when A is removed. Whole vectors are compared, so the order of the entries counts as
    // well.
    const std::vector<Case> cases = {
        {"a value replaces the variable, at the end",
         {"A=1", "LD_LIBRARY_PATH=/image/usr/lib", "B=2"},
         {{"LD_LIBRARY_PATH", "/host/lib"}},
         {"A=1", "B=2", "LD_LIBRARY_PATH=/host/lib"}},
        {"no value removes it; a variable that is not there is added or left out",
         {"APPDIR=/image", "HOME=/home/u"},
         {{"APPDIR", std::nullopt}, {"OWD", std::nullopt}, {"GTK_PATH", "/g"}},
         {"HOME=/home/u", "GTK_PATH=/g"}},
        {"a name that begins another, or ends in it, is another variable",
         {"OWDX=1", "X_OWD=2", "OWD=/user", "OWD_=3"},
         {{"OWD", std::nullopt}},
         {"OWDX=1", "X_OWD=2", "OWD_=3"}},
        {"an empty value is a value",
         {"XDG_DATA_DIRS=/image/share:/usr/share"},
         {{"XDG_DATA_DIRS", ""}},
         {"XDG_DATA_DIRS="}},
        {"every copy of a repeated entry goes, and a value is not taken for a name",
         {"A=1", "A=2", "B=A=3"},
         {{"A", std::nullopt}},
         {"B=A=3"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(with_changes(c.entries, c.changes), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace rururav
