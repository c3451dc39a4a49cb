// Prints the package kind of an executable file as the self-updater reads it from disk ("deb",
// "rpm", "appimage", ..., or "unknown" for an unmarked file). Exit status 1, with the error on
// standard error, when the file cannot be read as an ELF file. Used by the package tests on the
// executables inside the built packages.
#include <cstdio>
#include <string>

#include "components/updater/package_kind.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <executable>\n", argv[0]);
        return 2;
    }
    using namespace rururav::updater;
    const auto kind = read_package_kind(argv[1]);
    if (!kind) {
        std::fprintf(stderr, "%s: %s\n", argv[1], kind.error().message.c_str());
        return 1;
    }
    const std::string name(package_kind_name(*kind));
    std::printf("%s\n", name.c_str());
    return 0;
}
