// The package hash against libsodium's BLAKE2b-512, in one call and fed in pieces the input
// chooses. The first byte n says how many of the following bytes (n % 16) are piece sizes, taken in
// turn (0 to 255 bytes, so pieces fall below, on and above the 128-byte block); the rest is the
// message.
#include <sodium.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "components/updater/blake2b.hpp"
#include "fuzz_support.hpp"

using rururav::fuzz::require;
using rururav::updater::Blake2b512;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = sodium_init() >= 0;
    require(ready, "libsodium initialises");
    if (size == 0) return 0;
    const std::size_t count = std::min<std::size_t>(data[0] % 16U, size - 1);
    const std::span<const std::uint8_t> pieces(data + 1, count);
    const std::span<const std::uint8_t> message(data + 1 + count, size - 1 - count);

    Blake2b512::Digest expected{};
    require(crypto_generichash(expected.data(), expected.size(), message.data(), message.size(),
                               nullptr, 0) == 0,
            "libsodium hashes");
    const auto whole = Blake2b512::hash(message);
    require(std::memcmp(whole.data(), expected.data(), expected.size()) == 0,
            "one call gives libsodium's digest");

    Blake2b512 state;
    std::size_t offset = 0;
    std::size_t turn = 0;
    // A run of zero sizes only adds empty updates; the rest then goes in one piece.
    std::size_t empty_turns = 0;
    while (offset < message.size()) {
        std::size_t piece = pieces.empty() ? 1 : pieces[turn++ % pieces.size()];
        if (piece == 0 && ++empty_turns > pieces.size()) piece = message.size() - offset;
        piece = std::min(piece, message.size() - offset);
        state.update(message.subspan(offset, piece));
        offset += piece;
        if (piece > 0) empty_turns = 0;
    }
    const auto streamed = state.finish();
    require(std::memcmp(streamed.data(), expected.data(), expected.size()) == 0,
            "pieces give libsodium's digest");
    return 0;
}
