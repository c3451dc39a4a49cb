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

// Overwrites memory in a way the compiler cannot drop (for passwords and other secrets).
void memzero(void* data, std::size_t size) noexcept;

}  // namespace rururav::sodium
