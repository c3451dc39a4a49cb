// The version this executable was built as, as a record in an ELF section of its own, so that the
// version of a program file can be read without running it (the updater checks a downloaded file
// this way before it replaces the running one). Compiled once per executable, with that
// executable's version; `used` keeps the otherwise unreferenced section.

#include "components/updater/program_version.hpp"

namespace {

__attribute__((section(".rururav_version"), used)) const char kVersionRecord[] =
    "rururav-version:" RURURAV_VERSION_TEXT;

}  // namespace

static_assert(sizeof("rururav-version:") - 1 == rururav::updater::kProgramVersionMagic.size());
