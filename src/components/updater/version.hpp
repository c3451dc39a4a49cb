#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace rururav::updater {

// A semantic version (major.minor.patch[-pre-release][+build]). Pre-release and build identifiers
// are kept as text; numeric pre-release identifiers never have leading zeros.
struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;
    std::vector<std::string> build;

    [[nodiscard]] std::string to_string() const;
    friend bool operator==(const Version&, const Version&) = default;
};

// Strict Semantic Versioning 2.0.0 syntax; no leading "v", no surrounding space. A number in the
// core that does not fit 64 bits is an error, not a wrap-around.
[[nodiscard]] Result<Version> parse_version(std::string_view text);

// The updater's ordering of releases: Semantic Versioning 2.0.0 precedence, and at equal precedence
// the build metadata decides (none ranks below some; identifiers compared in turn: all-digit ones
// by numeric value then shorter text first, all-digit before others, others by bytes, and a list
// that is a prefix of the other ranks below). Only versions with identical text compare equal.
[[nodiscard]] std::strong_ordering compare_versions(const Version& a, const Version& b);

// True when `candidate` ranks above `current` by compare_versions.
[[nodiscard]] bool is_newer(const Version& candidate, const Version& current);

}  // namespace rururav::updater
