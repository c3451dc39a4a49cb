// The package hash (BLAKE2b-512): published vectors, and libsodium's implementation as the
// reference for every length up to a few blocks and for large inputs fed in uneven pieces.

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "components/updater/blake2b.hpp"
#include "components/updater/minisign.hpp"
#include "lib/sodium/sodium.hpp"
#include "support/hex.hpp"

namespace rururav::updater::test {
namespace {

using test_support::hex;

using Digest = Blake2b512::Digest;
using Bytes = std::vector<std::uint8_t>;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Bytes random_bytes(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 generator(seed);
    Bytes bytes(size);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator());
    return bytes;
}

// libsodium's unkeyed BLAKE2b with a 64-byte digest.
Digest reference(std::span<const std::uint8_t> data) {
    Digest digest{};
    EXPECT_EQ(
        crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0), 0);
    return digest;
}

// Feeds data to one hash in pieces of the given sizes, taken in turn and repeated until the data
// is used up (zero-sized pieces included).
Digest hash_in_pieces(std::span<const std::uint8_t> data, std::span<const std::size_t> sizes) {
    Blake2b512 state;
    std::size_t offset = 0;
    for (std::size_t turn = 0; offset < data.size(); ++turn) {
        const std::size_t piece = std::min(sizes[turn % sizes.size()], data.size() - offset);
        state.update(data.subspan(offset, piece));
        offset += piece;
    }
    return state.finish();
}

// How the streaming cases cut their input: single bytes, around the 128-byte block, empty
// updates between pieces, and an uneven random mix of small and large pieces.
struct Split {
    const char* name;
    std::vector<std::size_t> sizes;
};

std::vector<Split> splits() {
    std::vector<Split> out = {
        {"1 byte", {1}},
        {"127 bytes", {127}},
        {"128 bytes", {128}},
        {"129 bytes", {129}},
        {"0, 128, 1 bytes", {0, 128, 1}},
        {"255, 2, 0 bytes", {255, 2, 0}},
        {"1 byte then 128 KiB", {1, 128 << 10}},
    };
    std::mt19937_64 generator(0x5eed);
    Split mixed{"random", {}};
    for (int i = 0; i < 97; ++i) {
        const std::uint64_t draw = generator();
        mixed.sizes.push_back(static_cast<std::size_t>(draw % 4 == 0 ? (draw >> 8) % 70000
                                                                     : (draw >> 8) % 300));
    }
    out.push_back(std::move(mixed));
    return out;
}

class Blake2b512Test : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_GE(sodium_init(), 0); }
};

TEST_F(Blake2b512Test, PublishedVectors) {
    struct Case {
        std::string_view input;
        std::string_view digest;
    };
    const Case cases[] = {
        {"",
         "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
         "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce"},
        // RFC 7693, Appendix A.
        {"abc",
         "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
         "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923"},
        {"The quick brown fox jumps over the lazy dog",
         "a8add4bdddfd93e4877d2746e62817b116364a1fa7bc148d95090bc7333b3673"
         "f82401cf7aa2e4cb1ecd90296e3f14cb5413f8ed77be73045b13914cdcd6a918"},
    };
    const std::size_t single[] = {1};
    for (const auto& c : cases) {
        EXPECT_EQ(hex(Blake2b512::hash(bytes_of(c.input))), c.digest) << '"' << c.input << '"';
        EXPECT_EQ(hex(hash_in_pieces(bytes_of(c.input), single)), c.digest)
            << '"' << c.input << '"';
        EXPECT_EQ(hex(reference(bytes_of(c.input))), c.digest) << "libsodium, \"" << c.input << '"';
    }
}

TEST_F(Blake2b512Test, EveryLengthUpTo1100BytesMatchesLibsodiumInOneCallAndInPieces) {
    const Bytes data = random_bytes(1100, 1);
    const auto cuts = splits();
    for (std::size_t size = 0; size <= data.size(); ++size) {
        const auto input = std::span(data).first(size);
        const Digest expected = reference(input);
        ASSERT_EQ(hex(Blake2b512::hash(input)), hex(expected)) << size << " bytes in one call";
        for (const auto& cut : cuts) {
            ASSERT_EQ(hex(hash_in_pieces(input, cut.sizes)), hex(expected))
                << size << " bytes in pieces of " << cut.name;
        }
    }
}

TEST_F(Blake2b512Test, LargeInputsMatchLibsodiumInOneCallAndInPieces) {
    const std::size_t sizes[] = {(1 << 20) + 1, (3 << 20) - 1, (2 << 20) + 129};
    const auto cuts = splits();
    std::uint64_t seed = 2;
    for (const std::size_t size : sizes) {
        const Bytes data = random_bytes(size, seed++);
        const Digest expected = reference(data);
        ASSERT_EQ(hex(Blake2b512::hash(data)), hex(expected)) << size << " bytes in one call";
        for (const auto& cut : cuts) {
            EXPECT_EQ(hex(hash_in_pieces(data, cut.sizes)), hex(expected))
                << size << " bytes in pieces of " << cut.name;
        }
    }
}

// The digest a package check uses, whichever implementation this processor runs faster: the
// library's streaming wrapper and the chosen one agree with the reference in one call and in
// pieces.
TEST_F(Blake2b512Test, PackageDigestMatchesWhicheverCodeIsChosen) {
    const auto cuts = splits();
    std::uint64_t seed = 7;
    for (const std::size_t size : {std::size_t{0}, std::size_t{129}, std::size_t{(1 << 20) + 3}}) {
        const Bytes data = random_bytes(size, seed++);
        const std::string expected = hex(reference(data));
        EXPECT_EQ(hex(PackageDigest::of(data)), expected) << size << " bytes";
        for (const auto& cut : cuts) {
            sodium::Blake2b512 library;
            PackageDigest chosen;
            std::size_t offset = 0;
            for (std::size_t turn = 0; offset < data.size(); ++turn) {
                const std::size_t piece =
                    std::min(cut.sizes[turn % cut.sizes.size()], data.size() - offset);
                library.update(std::span(data).subspan(offset, piece));
                chosen.update(std::span(data).subspan(offset, piece));
                offset += piece;
            }
            EXPECT_EQ(hex(library.finish()), expected)
                << size << " bytes in pieces of " << cut.name;
            EXPECT_EQ(hex(chosen.finish()), expected) << size << " bytes in pieces of " << cut.name;
        }
    }
}

}  // namespace
}  // namespace rururav::updater::test
