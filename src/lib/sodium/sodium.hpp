#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

// Thin wrapper of libsodium: the few primitives the updater needs, plus the strict base64 codec
// used for keys and signatures. All functions are safe to call from any thread.
namespace rururav::sodium {

inline constexpr std::size_t kEd25519PublicKeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;

// Initialises the library once per process; later calls return the first outcome.
[[nodiscard]] Status initialize();

// Decodes base64 with the standard alphabet and canonical padding: the length is a multiple of 4,
// '=' appears only as the last one or two symbols, the unused bits of the last symbol are zero,
// and nothing else (no white space) is accepted. The error text names the first offending symbol.
[[nodiscard]] Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// Standard alphabet with padding.
[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);

// True when signature is a valid Ed25519 signature of message under public_key.
[[nodiscard]] bool ed25519_verify(std::span<const std::uint8_t, kEd25519SignatureBytes> signature,
                                  std::span<const std::uint8_t> message,
                                  std::span<const std::uint8_t, kEd25519PublicKeyBytes> public_key);

// BLAKE2b with a 64-byte digest and no key, fed in pieces: libsodium's, which picks code for the
// processor's vector units at run time. initialize() must have succeeded.
class Blake2b512 {
public:
    static constexpr std::size_t kDigestBytes = 64;

    Blake2b512() noexcept;
    void update(std::span<const std::uint8_t> data) noexcept;
    // The digest of everything added; the object is spent afterwards.
    [[nodiscard]] std::array<std::uint8_t, kDigestBytes> finish() noexcept;

private:
    // libsodium's crypto_generichash_blake2b_state, kept opaque here.
    alignas(64) std::array<unsigned char, 384> m_state{};
};

// Overwrites memory in a way the compiler cannot drop (for passwords and other secrets).
void memzero(void* data, std::size_t size) noexcept;

}  // namespace rururav::sodium
