// Prints the package kind of its own executable: once as the self-updater asks for it
// (current_package_kind) and once through the reader of any file on disk ("<current> <file>").
// Used by the updater tests on marked and unmarked copies.
#include <cstdio>
#include <string>

#include "components/updater/package_kind.hpp"

int main() {
    using namespace rururav::updater;
    const std::string current(package_kind_name(current_package_kind()));
    const auto on_disk = read_package_kind("/proc/self/exe");
    const std::string from_file =
        on_disk ? std::string(package_kind_name(*on_disk)) : "error:" + on_disk.error().message;
    std::printf("%s %s\n", current.c_str(), from_file.c_str());
    return 0;
}
