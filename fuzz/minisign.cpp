// minisign readers and verification. The first input byte picks what the rest is: a public-key
// file, a signature file, or (split at NUL bytes) the signed data, the base64 text of a signature
// file and the base64 text of a public-key file, verified as the updater does, both over the whole
// buffer and piece by piece as during a download.
#include <algorithm>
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
        // The verifier fed during a download, given the data in pieces whose sizes the input's
        // first byte picks, must reach the same verdict with the same text.
        const auto data_bytes = bytes_of(parts[0]);
        const std::size_t piece = 1 + data[0] / 3 % 67;
        updater::PackageVerifier streamed(parts[1], parts[2]);
        for (std::size_t at = 0; at < data_bytes.size(); at += piece) {
            streamed.add(data_bytes.subspan(at, std::min(piece, data_bytes.size() - at)));
        }
        auto streamed_verdict = streamed.verdict(data_bytes);
        require(streamed_verdict.has_value() == verified.has_value(),
                "the streamed verdict differs from the whole-buffer one");
        if (!verified) {
            require(streamed_verdict.error().message == verified.error().message,
                    "the streamed verdict's text differs from the whole-buffer one");
        }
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
