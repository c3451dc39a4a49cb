#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "components/updater/blake2b.hpp"
#include "lib/sodium/sodium.hpp"

// Verification of release packages against minisign signatures. Pure computation, callable from
// any thread; nothing here touches the disk.
namespace rururav::updater {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
    MinisignKeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    // true: the signature covers the BLAKE2b-512 digest of the content ("ED");
    // false: the legacy form over the raw content ("Ed").
    bool prehashed = true;
    MinisignKeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    // Covers signature followed by trusted_comment.
    std::array<std::uint8_t, 64> global_signature{};
};

// BLAKE2b-512 of a package by the faster of two implementations on this processor: the portable
// Blake2b512, or libsodium's, which picks code for the processor's vector units. Which is faster
// depends on the processor (for 200 MiB, 0.18 s against 0.35 s on one virtual machine's, 0.55 s
// against 0.32 s on another's), so the first use in a process times both over half a MiB and
// keeps the faster. Both give the same digest.
class PackageDigest {
public:
    PackageDigest();
    void update(std::span<const std::uint8_t> data) noexcept;
    // The digest of everything added; the object is spent afterwards.
    [[nodiscard]] Blake2b512::Digest finish() noexcept;
    [[nodiscard]] static Blake2b512::Digest of(std::span<const std::uint8_t> data);
    // Whether this process hashes with libsodium's code.
    [[nodiscard]] static bool uses_library_code();

private:
    std::variant<Blake2b512, sodium::Blake2b512> m_hash;
};

// The key id as minisign prints it: the 8 bytes read as a little-endian number, in upper-case hex.
[[nodiscard]] std::string format_key_id(const MinisignKeyId& key_id);

// Reads the text of a minisign public-key file: an untrusted comment line, then the key line.
[[nodiscard]] Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text);

// Reads the text of a minisign signature file: untrusted comment, signature line,
// "trusted comment: ..." line, global signature line.
[[nodiscard]] Result<MinisignSignature> parse_minisign_signature(std::string_view file_text);

// Checks the key id, the signature over data and the global signature over the trusted comment.
[[nodiscard]] Status verify_minisign(std::span<const std::uint8_t> data,
                                     const MinisignPublicKey& key,
                                     const MinisignSignature& signature);

// The whole check as the updater configures it: signature_b64 is the base64 text of a signature
// file and pubkey_b64 the base64 text of a public-key file; both must decode to UTF-8 text.
[[nodiscard]] Status verify_signature(std::span<const std::uint8_t> data,
                                      std::string_view signature_b64,
                                      std::string_view pubkey_b64);

// The same check as verify_signature, fed the package piece by piece while it downloads. For a
// prehashed signature ("ED") every piece is hashed as it arrives, so that once the last one is in
// only the two Ed25519 checks remain; the legacy form ("Ed") signs the raw content and is checked
// over the whole package at the end. The key and the signature are read at creation, and whatever
// is wrong with them is the verdict, reported after the download as verify_signature reports it.
// Not thread-safe: one thread adds and asks for the verdict.
class PackageVerifier {
public:
    PackageVerifier(std::string_view signature_b64, std::string_view pubkey_b64);

    // The next piece of the package.
    void add(std::span<const std::uint8_t> piece) noexcept;

    // The verdict on the whole package, which must be every piece added, in order. Should data
    // not be as long as what was added, it is hashed again as a whole: the streamed digest is
    // only a head start, never a different answer. Asked once.
    [[nodiscard]] Status verdict(std::span<const std::uint8_t> data);

private:
    struct Parsed {
        MinisignPublicKey key;
        MinisignSignature signature;
    };
    Result<Parsed> m_parsed;
    // Present while pieces are hashed (prehashed signatures only).
    std::optional<PackageDigest> m_hash;
    std::uint64_t m_added = 0;
};

}  // namespace rururav::updater
