// Prints the package kind of its own executable as the self-updater reads it: once from its own
// memory and once from its file on disk ("<memory> <file>"). Used by the updater tests on marked
// and unmarked copies.
#include <cstdio>
#include <string>

#include "components/updater/package_kind.hpp"

int main() {
    using namespace rururav::updater;
    const std::string in_memory(package_kind_name(current_package_kind()));
    const auto on_disk = read_package_kind("/proc/self/exe");
    const std::string from_file =
        on_disk ? std::string(package_kind_name(*on_disk)) : "error:" + on_disk.error().message;
    std::printf("%s %s\n", in_memory.c_str(), from_file.c_str());
    return 0;
}
