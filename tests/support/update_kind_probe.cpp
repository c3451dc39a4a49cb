// Prints the package kind of its own executable: once as the self-updater asks for it
// (current_package_kind) and once through the reader of any file on disk ("<current> <file>").
// Used by the updater tests on marked and unmarked copies. With the argument "updater-env" it
// prints instead the kind and the file the self-updater would replace ("<kind> <file>").
#include <cstdio>
#include <cstring>
#include <string>

#include "components/updater/check.hpp"
#include "components/updater/package_kind.hpp"

int main(int argc, char** argv) {
    using namespace rururav::updater;
    const std::string current(package_kind_name(current_package_kind()));
    if (argc > 1 && std::strcmp(argv[1], "updater-env") == 0) {
        const auto env = current_updater_env("1.0.0");
        if (!env) {
            std::printf("error:%s\n", env.error().message.c_str());
            return 1;
        }
        std::printf("%s %s\n", current.c_str(), env->executable.c_str());
        return 0;
    }
    const auto on_disk = read_package_kind("/proc/self/exe");
    const std::string from_file =
        on_disk ? std::string(package_kind_name(*on_disk)) : "error:" + on_disk.error().message;
    std::printf("%s %s\n", current.c_str(), from_file.c_str());
    return 0;
}
