// Prints the version record of a program file as the updater reads it ("none" when it carries no
// record); the AppImage tests run it on the images make-image stamps.
#include <cstdio>

#include "components/updater/program_version.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: program_version_reader <file>\n");
        return 2;
    }
    const auto version = rururav::updater::read_program_version(argv[1]);
    if (!version) {
        std::fprintf(stderr, "%s\n", version.error().message.c_str());
        return 1;
    }
    std::printf("%s\n", *version ? (*version)->c_str() : "none");
    return 0;
}
