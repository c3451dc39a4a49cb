// minisign readers and verification. The first input byte picks what the rest is: a public-key
// file, a signature file, or (split at NUL bytes) the signed data, the base64 text of a signature
// file and the base64 text of a public-key file, verified as the updater does.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/text.hpp"
#include "components/updater/minisign.hpp"
#include "fuzz_support.hpp"

using rururav::fuzz::require;
namespace updater = rururav::updater;

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest = rururav::fuzz::as_text(data + 1, size - 1);
    switch (data[0] % 3) {
    case 0: {
        auto key = updater::parse_minisign_public_key(rest);
        if (key) require(updater::format_key_id(key->key_id).size() == 16, "key id is 16 digits");
        break;
    }
    case 1: {
        auto signature = updater::parse_minisign_signature(rest);
        if (!signature) {
            require(rururav::is_valid_utf8(signature.error().message), "error text is UTF-8");
        }
        break;
    }
    default: {
        const auto parts = rururav::fuzz::split_parts(rest, 3);
        auto verified = updater::verify_signature(bytes_of(parts[0]), parts[1], parts[2]);
        if (!verified) {
            require(rururav::is_valid_utf8(verified.error().message), "error text is UTF-8");
            break;
        }
        // A signature that holds for these bytes must not hold for any change of them.
        std::vector<std::uint8_t> changed(parts[0].begin(), parts[0].end());
        if (changed.empty()) {
            changed.push_back(0);
        } else {
            changed.back() ^= 1U;
        }
        require(!updater::verify_signature(changed, parts[1], parts[2]),
                "a valid signature also verified changed data");
        break;
    }
    }
    return 0;
}
