// The package-kind record as the build leaves it: the magic and an empty name. It goes into every
// executable that can be packaged; packaging rewrites these bytes in the executable file, and the
// updater reads them back from that file. `used` keeps the otherwise unreferenced section.

#include "components/updater/package_kind.hpp"

namespace rururav::updater {
namespace {

__attribute__((section(".rururav_bundle"), used)) const char kRecord[kPackageKindRecordSize] =
    "rururav-package-kind:";

}  // namespace
}  // namespace rururav::updater
