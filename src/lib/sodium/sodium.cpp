/*
 * Encodes and decodes base64 with hand-written code and passes Ed25519 verification, BLAKE2b
 * hashing and memory wiping to libsodium. The decoder rejects whatever the encoder could not have
 * produced, so a byte sequence has exactly one accepted text. Hashing needs initialize() to have
 * succeeded beforehand, while ed25519_verify calls it itself; the base64 functions need no
 * initialisation.
 */
#include "lib/sodium/sodium.hpp"

#include <sodium.h>

#include <cstdio>

namespace rururav::sodium {

namespace {

// The index of a symbol is its 6-bit value; symbol_value is the inverse and has to change together
// with this table.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of a base64 symbol, or -1.
int symbol_value(char c) noexcept {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Printable ASCII is quoted as it is; a space, control character or non-ASCII byte becomes hex, so
// a newline reads 0x0A in the error text.
std::string describe_symbol(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x21 && byte < 0x7f) return std::string("'") + c + "'";
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", byte);
    return text;
}

}  // namespace

// The header reserves raw storage without including sodium.h. The casts below rely on the real
// state fitting its size and alignment, so a larger one has to stop the build here.
static_assert(sizeof(crypto_generichash_blake2b_state) <= 384 &&
              alignof(crypto_generichash_blake2b_state) <= 64);

Blake2b512::Blake2b512() noexcept {
    // The null key of length 0 selects unkeyed hashing. The digest length is part of BLAKE2b's
    // parameters, so finish() has to ask for the same size.
    crypto_generichash_blake2b_init(
        reinterpret_cast<crypto_generichash_blake2b_state*>(m_state.data()), nullptr, 0,
        kDigestBytes);
}

void Blake2b512::update(std::span<const std::uint8_t> data) noexcept {
    crypto_generichash_blake2b_update(
        reinterpret_cast<crypto_generichash_blake2b_state*>(m_state.data()), data.data(),
        data.size());
}

std::array<std::uint8_t, Blake2b512::kDigestBytes> Blake2b512::finish() noexcept {
    std::array<std::uint8_t, kDigestBytes> digest{};
    crypto_generichash_blake2b_final(
        reinterpret_cast<crypto_generichash_blake2b_state*>(m_state.data()), digest.data(),
        digest.size());
    return digest;
}

Status initialize() {
    // A function-local static makes concurrent first callers wait for a single call. sodium_init
    // returns 1 when the library was already initialised, so just a negative value is a failure.
    static const int outcome = sodium_init();
    if (outcome < 0) return fail("failed to initialise the cryptography library");
    return {};
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return fail("invalid base64: length " + std::to_string(text.size()) +
                    " is not a multiple of 4");
    }
    std::size_t padding = 0;
    // At most two '=' count as padding. In "A===" the first one stays among the data symbols and
    // the loop reports it at offset 1. Empty text has no padding and decodes to no bytes.
    if (!text.empty() && text.back() == '=')
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t data_symbols = text.size() - padding;

    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t acc = 0;
    unsigned acc_bits = 0;
    for (std::size_t i = 0; i < data_symbols; ++i) {
        const int value = symbol_value(text[i]);
        if (value < 0) {
            if (text[i] == '=') {
                return fail("invalid base64: padding '=' at offset " + std::to_string(i) +
                            " before the end");
            }
            return fail("invalid base64: symbol " + describe_symbol(text[i]) + " at offset " +
                        std::to_string(i));
        }
        // Older bits fall off the top of acc harmlessly, as just the low acc_bits are read. "TWE="
        // gives 19 and 22, so 12 bits hold 1238 and 1238 >> 4 is 77 ('M'). Then 4 brings 10 bits,
        // yielding 97 ('a') and leaving two zero bits.
        acc = (acc << 6) | static_cast<std::uint32_t>(value);
        acc_bits += 6;
        if (acc_bits >= 8) {
            acc_bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> acc_bits) & 0xffU));
        }
    }
    // With one '=' the last group carries 18 bits (2 bytes + 2 unused), with two 12 bits
    // (1 byte + 4 unused). Canonical encodings have those unused bits zero.
    if (acc_bits != 0 && (acc & ((1U << acc_bits) - 1U)) != 0) {
        return fail("invalid base64: last symbol " + describe_symbol(text[data_symbols - 1]) +
                    " at offset " + std::to_string(data_symbols - 1) +
                    " has non-zero unused bits (not a canonical encoding)");
    }
    return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 symbols.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) |
                                    (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(group >> shift) & 63U];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // Missing bytes count as zero, which leaves the unused bits zero as base64_decode demands.
        // The single byte 77 gives symbols 19 and 16, so "TQ==".
        std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
        out += kAlphabet[(group >> 18) & 63U];
        out += kAlphabet[(group >> 12) & 63U];
        out += rest == 2 ? kAlphabet[(group >> 6) & 63U] : '=';
        out += '=';
    }
    return out;
}

bool ed25519_verify(std::span<const std::uint8_t, kEd25519SignatureBytes> signature,
                    std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, kEd25519PublicKeyBytes> public_key) {
    // A library that fails to initialise makes the signature count as invalid, so callers cannot
    // tell the two cases apart.
    if (!initialize()) return false;
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                       public_key.data()) == 0;
}

void memzero(void* data, std::size_t size) noexcept {
    if (data != nullptr && size > 0) sodium_memzero(data, size);
}

}  // namespace rururav::sodium
