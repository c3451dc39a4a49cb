#include "components/updater/blake2b.hpp"

#include <bit>
#include <cstring>

namespace rururav::updater {

namespace {

constexpr std::array<std::uint64_t, 8> kIv = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

// The message word order of the rounds; rounds 10 and 11 use the orders of rounds 0 and 1 again.
constexpr std::uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

// Parameter block word 0 for a 64-byte digest without key: digest length, key length 0,
// fan-out 1, depth 1.
constexpr std::uint64_t kParameterWord = 0x01010000ULL | Blake2b512::kDigestBytes;

inline std::uint64_t load64(const std::uint8_t* bytes) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        std::uint64_t word;
        std::memcpy(&word, bytes, sizeof word);
        return word;
    } else {
        std::uint64_t word = 0;
        for (int i = 7; i >= 0; --i) word = (word << 8) | bytes[i];
        return word;
    }
}

inline void store64(std::uint8_t* bytes, std::uint64_t word) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(bytes, &word, sizeof word);
    } else {
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(word >> (8 * i));
    }
}

[[gnu::always_inline]] inline void mix(std::uint64_t& a, std::uint64_t& b, std::uint64_t& c,
                                       std::uint64_t& d, std::uint64_t x,
                                       std::uint64_t y) noexcept {
    a = a + b + x;
    d = std::rotr(d ^ a, 32);
    c = c + d;
    b = std::rotr(b ^ c, 24);
    a = a + b + y;
    d = std::rotr(d ^ a, 16);
    c = c + d;
    b = std::rotr(b ^ c, 63);
}

// One round with its message order fixed at compile time, so every index below is a constant and
// the working vector stays in registers.
template <int R>
[[gnu::always_inline]] inline void round(std::uint64_t (&v)[16],
                                         const std::uint64_t (&m)[16]) noexcept {
    constexpr const std::uint8_t(&s)[16] = kSigma[R % 10];
    mix(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
    mix(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
    mix(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
    mix(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
    mix(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
    mix(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
    mix(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
    mix(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
}

// The compression function F: mixes one 128-byte block into h. t0, t1 count the bytes hashed up
// to and including this block; f0 is all ones for the last block, else zero.
[[gnu::always_inline]] inline void compress(std::uint64_t (&h)[8], const std::uint8_t* block,
                                            std::uint64_t t0, std::uint64_t t1,
                                            std::uint64_t f0) noexcept {
    std::uint64_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = load64(block + 8 * i);
    std::uint64_t v[16] = {
        h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7],
        kIv[0], kIv[1], kIv[2], kIv[3], kIv[4] ^ t0, kIv[5] ^ t1, kIv[6] ^ f0, kIv[7],
    };
    round<0>(v, m);
    round<1>(v, m);
    round<2>(v, m);
    round<3>(v, m);
    round<4>(v, m);
    round<5>(v, m);
    round<6>(v, m);
    round<7>(v, m);
    round<8>(v, m);
    round<9>(v, m);
    round<10>(v, m);
    round<11>(v, m);
    for (int i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
}

}  // namespace

Blake2b512::Blake2b512() noexcept : m_state(kIv) { m_state[0] ^= kParameterWord; }

void Blake2b512::compress_blocks(const std::uint8_t* blocks, std::size_t count) noexcept {
    // The state lives in locals over the whole run of blocks, not in the object.
    std::uint64_t h[8];
    for (int i = 0; i < 8; ++i) h[i] = m_state[static_cast<std::size_t>(i)];
    std::uint64_t low = m_count_low;
    std::uint64_t high = m_count_high;
    for (std::size_t i = 0; i < count; ++i) {
        low += kBlockBytes;
        if (low < kBlockBytes) ++high;
        compress(h, blocks + i * kBlockBytes, low, high, 0);
    }
    for (int i = 0; i < 8; ++i) m_state[static_cast<std::size_t>(i)] = h[i];
    m_count_low = low;
    m_count_high = high;
}

void Blake2b512::compress_last() noexcept {
    std::uint64_t h[8];
    for (int i = 0; i < 8; ++i) h[i] = m_state[static_cast<std::size_t>(i)];
    m_count_low += m_pending_size;
    if (m_count_low < m_pending_size) ++m_count_high;
    std::memset(m_pending.data() + m_pending_size, 0, kBlockBytes - m_pending_size);
    compress(h, m_pending.data(), m_count_low, m_count_high, ~std::uint64_t{0});
    for (int i = 0; i < 8; ++i) m_state[static_cast<std::size_t>(i)] = h[i];
}

void Blake2b512::update(std::span<const std::uint8_t> data) noexcept {
    const std::uint8_t* in = data.data();
    std::size_t size = data.size();
    if (size == 0) return;
    // A pending block is compressed only once more input is known to follow it.
    const std::size_t room = kBlockBytes - m_pending_size;
    if (m_pending_size > 0 && size > room) {
        std::memcpy(m_pending.data() + m_pending_size, in, room);
        compress_blocks(m_pending.data(), 1);
        m_pending_size = 0;
        in += room;
        size -= room;
    }
    if (size > kBlockBytes) {
        // Whole blocks straight from the input, keeping back at least one byte.
        const std::size_t blocks = (size - 1) / kBlockBytes;
        compress_blocks(in, blocks);
        in += blocks * kBlockBytes;
        size -= blocks * kBlockBytes;
    }
    std::memcpy(m_pending.data() + m_pending_size, in, size);
    m_pending_size += size;
}

Blake2b512::Digest Blake2b512::finish() noexcept {
    compress_last();
    Digest digest;
    for (std::size_t i = 0; i < 8; ++i) store64(digest.data() + 8 * i, m_state[i]);
    return digest;
}

Blake2b512::Digest Blake2b512::hash(std::span<const std::uint8_t> data) noexcept {
    Blake2b512 state;
    state.update(data);
    return state.finish();
}

}  // namespace rururav::updater
