// Version rule: the strict parser over any bytes, and the ordering over any three parsed versions.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "components/updater/version.hpp"
#include "fuzz_support.hpp"

using rururav::fuzz::require;
using rururav::updater::compare_versions;
using rururav::updater::Version;

namespace {

// Swaps less and greater, so comparing (a, b) can be checked against comparing (b, a).
std::strong_ordering reversed(std::strong_ordering order) {
    if (order < 0) return std::strong_ordering::greater;
    if (order > 0) return std::strong_ordering::less;
    return std::strong_ordering::equal;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = rururav::fuzz::split_parts(rururav::fuzz::as_text(data, size), 3);
    // Slot i belongs to parts[i] and stays empty when that text does not parse; the loops below
    // skip empty slots.
    std::optional<Version> versions[3];
    for (std::size_t i = 0; i < 3; ++i) {
        auto parsed = rururav::updater::parse_version(parts[i]);
        if (!parsed) continue;
        // The syntax is strict, so a parsed version prints back as exactly its text.
        require(parsed->to_string() == parts[i], "to_string gives back the parsed text");
        auto again = rururav::updater::parse_version(parsed->to_string());
        require(again && *again == *parsed, "the printed version parses to the same value");
        // Moved out last, because the checks above still read the parsed value.
        versions[i] = std::move(*parsed);
    }

    for (std::size_t i = 0; i < 3; ++i) {
        if (!versions[i]) continue;
        require(compare_versions(*versions[i], *versions[i]) == 0, "a version equals itself");
        // Starts at 0 rather than i + 1, so each pair is tried in both orders and a version also
        // meets itself.
        for (std::size_t j = 0; j < 3; ++j) {
            if (!versions[j]) continue;
            const auto order = compare_versions(*versions[i], *versions[j]);
            require(order == reversed(compare_versions(*versions[j], *versions[i])),
                    "the ordering is antisymmetric");
            // Texts can stand for versions here because the first loop showed that each one prints
            // back as its own text.
            require((order == 0) == (parts[i] == parts[j]),
                    "only identical texts compare equal");
            // Newer is strict: for equal versions is_newer must be false.
            require(rururav::updater::is_newer(*versions[i], *versions[j]) == (order > 0),
                    "is_newer agrees with the ordering");
            for (std::size_t k = 0; k < 3; ++k) {
                // The premise is i <= j. A pair with i > j is skipped here, as its turn comes when
                // the two indices are swapped.
                if (!versions[k] || order > 0) continue;
                if (compare_versions(*versions[j], *versions[k]) <= 0) {
                    require(compare_versions(*versions[i], *versions[k]) <= 0,
                            "the ordering is transitive");
                }
            }
        }
    }
    return 0;
}
