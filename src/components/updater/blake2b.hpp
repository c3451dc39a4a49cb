#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// BLAKE2b with a 64-byte digest and no key (RFC 7693), the hash a prehashed minisign signature
// covers. Portable code, written for speed on 64-bit processors: the package check hashes hundreds
// of MiB with it.
namespace rururav::updater {

class Blake2b512 {
public:
    static constexpr std::size_t kDigestBytes = 64;
    static constexpr std::size_t kBlockBytes = 128;
    using Digest = std::array<std::uint8_t, kDigestBytes>;

    Blake2b512() noexcept;

    // Adds data after what came before; any split of the input gives the same digest.
    void update(std::span<const std::uint8_t> data) noexcept;

    // The digest of everything added. The object is spent afterwards: start a new one for the
    // next input.
    [[nodiscard]] Digest finish() noexcept;

    // The digest of data in one call.
    [[nodiscard]] static Digest hash(std::span<const std::uint8_t> data) noexcept;

private:
    std::array<std::uint64_t, 8> m_state;
    // Bytes compressed so far, as the 128-bit counter t0 (low) and t1 (high).
    std::uint64_t m_count_low = 0;
    std::uint64_t m_count_high = 0;
    // Input not yet compressed: never empty once anything was added, because the last block must
    // be compressed with the final flag, which only finish() knows to set.
    std::array<std::uint8_t, kBlockBytes> m_pending{};
    std::size_t m_pending_size = 0;

    void compress_blocks(const std::uint8_t* blocks, std::size_t count) noexcept;
    void compress_last() noexcept;
};

}  // namespace rururav::updater
