/*
 * Checks that a release package was signed with the configured minisign key, and computes the
 * BLAKE2b-512 digest this takes with whichever of two implementations proved faster in this
 * process. The key and the signature arrive as base64 of whole files; they are decoded, split into
 * lines and parsed into fixed-size fields before anything is verified. A caller holding the whole
 * package uses verify_signature; one that receives it in pieces builds a PackageVerifier, passes
 * each piece to add and ends with verdict, which can then spare a second pass over the data. Both
 * routes end in verify_with.
 */
#include "components/updater/minisign.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "base/text.hpp"
#include "components/updater/blake2b.hpp"
#include "lib/sodium/sodium.hpp"

namespace rururav::updater {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
// The final space is part of the prefix: what follows it is the comment exactly as it enters the
// global signature check, where one extra byte would make the check fail.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Algorithm bytes, key id, key: 42 in all, so the id starts at offset 2 and the key at offset 10.
// The signature line has the same layout with 64 bytes at the end, 74 in all.
constexpr std::size_t kPublicKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;
// How much of an undecodable text an error message quotes.
constexpr std::size_t kQuoteLimit = 160;

// Splits text into lines at '\n', dropping a '\r' before it, and drops trailing empty lines.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into text, which must outlive them. Empty lines in the middle are kept and
    // count as lines: "a\r\n\nb\n\n" gives "a", "" and "b".
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // Without this stop, end + 1 would wrap to 0 for a last line without a newline, nothing
        // would be removed and the loop would not end.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

// N comes from the array's type. There is no bounds check, so callers compare the decoded size
// with the expected one first.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::vector<std::uint8_t>& bytes,
               std::size_t offset) {
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
}

// Decodes base64 text that must turn out to be UTF-8 text. what_it_must_be completes the
// sentence "it must be ..." in the failure message.
Result<std::string> decode_text(std::string_view b64, std::string_view name,
                                std::string_view what_it_must_be) {
    const auto bytes = RURURAV_TRY(sodium::base64_decode(b64));
    std::string text(bytes.begin(), bytes.end());
    if (!is_valid_utf8(text)) {
        // Cut first and repaired second, so that a character split by the cut cannot leave invalid
        // UTF-8 in the message.
        std::string quoted = to_valid_utf8(std::string_view(text).substr(0, kQuoteLimit));
        if (text.size() > kQuoteLimit) quoted += "...";
        return fail(std::string(name) + " decodes to text that is not valid UTF-8: \"" + quoted +
                    "\"; it must be " + std::string(what_it_must_be));
    }
    return text;
}

}  // namespace

namespace {

// Times the two implementations over the same half MiB, each at its best of three.
bool library_code_is_faster() {
    // Without a working library the portable code is chosen.
    if (!sodium::initialize()) return false;
    const std::vector<std::uint8_t> sample(std::size_t{512} << 10, 0x5a);
    using Clock = std::chrono::steady_clock;
    // The shortest round counts, since interruptions by other work can only lengthen a round.
    auto best_of_three = [](auto&& hash) {
        auto best = Clock::duration::max();
        for (int round = 0; round < 3; ++round) {
            const auto started = Clock::now();
            hash();
            best = std::min(best, Clock::now() - started);
        }
        return best;
    };
    const auto portable = best_of_three([&] {
        Blake2b512 hash;
        hash.update(sample);
        (void)hash.finish();
    });
    const auto library = best_of_three([&] {
        sodium::Blake2b512 hash;
        hash.update(sample);
        (void)hash.finish();
    });
    // A tie keeps the portable code.
    return library < portable;
}

}  // namespace

bool PackageDigest::uses_library_code() {
    // Measured on the first call only; threads that arrive meanwhile wait for the result, and
    // later calls just read it.
    static const bool faster = library_code_is_faster();
    return faster;
}

PackageDigest::PackageDigest() {
    // Decides the implementation for this object's lifetime; otherwise m_hash keeps its default
    // alternative. The digest is the same either way, only the speed differs.
    if (uses_library_code()) m_hash.emplace<sodium::Blake2b512>();
}

void PackageDigest::update(std::span<const std::uint8_t> data) noexcept {
    std::visit([data](auto& hash) { hash.update(data); }, m_hash);
}

Blake2b512::Digest PackageDigest::finish() noexcept {
    return std::visit([](auto& hash) -> Blake2b512::Digest { return hash.finish(); }, m_hash);
}

Blake2b512::Digest PackageDigest::of(std::span<const std::uint8_t> data) {
    PackageDigest digest;
    digest.update(data);
    return digest.finish();
}

std::string format_key_id(const MinisignKeyId& key_id) {
    std::string text;
    // Printed from the last byte to the first, as the id is a little-endian number: bytes 01 02 03
    // 04 05 06 07 08 give 0807060504030201.
    for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(*it));
        text += hex;
    }
    return text;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text) {
    const auto lines = split_lines(file_text);
    if (lines.empty() || !lines[0].starts_with(kUntrustedPrefix)) {
        return fail("invalid minisign public key: the first line must be an untrusted comment");
    }
    if (lines.size() < 2) return fail("invalid minisign public key: the key line is missing");
    if (lines.size() > 2)
        return fail("invalid minisign public key: unexpected text after the key line");
    auto bytes = sodium::base64_decode(lines[1]);
    if (!bytes) return fail("invalid minisign public key: " + bytes.error().message);
    if (bytes->size() != kPublicKeyBytes) {
        return fail("invalid minisign public key: the key line holds " +
                    std::to_string(bytes->size()) + " bytes instead of " +
                    std::to_string(kPublicKeyBytes));
    }
    // Keys carry "Ed" even when they verify prehashed signatures; the "ED" form is accepted only
    // in a signature.
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
        return fail("invalid minisign public key: unsupported signature algorithm");
    }
    MinisignPublicKey key;
    copy_into(key.key_id, *bytes, 2);
    copy_into(key.key, *bytes, 10);
    return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view file_text) {
    const auto lines = split_lines(file_text);
    if (lines.empty() || !lines[0].starts_with(kUntrustedPrefix)) {
        return fail("invalid minisign signature: the first line must be an untrusted comment");
    }
    // The line count is tested step by step, so each index used is in range and the error names
    // the first line that is missing.
    if (lines.size() < 2) return fail("invalid minisign signature: the signature line is missing");
    if (lines.size() < 3 || !lines[2].starts_with(kTrustedPrefix)) {
        return fail("invalid minisign signature: the trusted comment line is missing");
    }
    if (lines.size() < 4) {
        return fail("invalid minisign signature: the global signature line is missing");
    }
    if (lines.size() > 4) {
        return fail("invalid minisign signature: unexpected text after the global signature");
    }

    auto bytes = sodium::base64_decode(lines[1]);
    if (!bytes) return fail("invalid minisign signature: " + bytes.error().message);
    if (bytes->size() != kSignatureBytes) {
        return fail("invalid minisign signature: the signature line holds " +
                    std::to_string(bytes->size()) + " bytes instead of " +
                    std::to_string(kSignatureBytes));
    }
    MinisignSignature signature;
    // The case of the second letter alone tells the forms apart: "ED" signs the digest, "Ed" the
    // content itself.
    if ((*bytes)[0] == 'E' && (*bytes)[1] == 'D') {
        signature.prehashed = true;
    } else if ((*bytes)[0] == 'E' && (*bytes)[1] == 'd') {
        signature.prehashed = false;
    } else {
        return fail("invalid minisign signature: unsupported signature algorithm");
    }
    copy_into(signature.key_id, *bytes, 2);
    copy_into(signature.signature, *bytes, 10);
    // Copied, since the line is only a view into file_text, and not trimmed, since these bytes are
    // signed.
    signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));

    auto global = sodium::base64_decode(lines[3]);
    if (!global)
        return fail("invalid minisign signature: global signature: " + global.error().message);
    if (global->size() != signature.global_signature.size()) {
        return fail("invalid minisign signature: the global signature holds " +
                    std::to_string(global->size()) + " bytes instead of " +
                    std::to_string(signature.global_signature.size()));
    }
    copy_into(signature.global_signature, *global, 0);
    return signature;
}

namespace {

// The key and signature checks around the one over the content. signed_message is the package's
// BLAKE2b-512 digest for a prehashed signature and the package itself for the legacy form; it is
// only asked for once the key id matches.
template <typename SignedMessage>
Status verify_with(const MinisignPublicKey& key, const MinisignSignature& signature,
                   SignedMessage signed_message) {
    // Comes first to give a clearer error and to spare hashing a package signed with another key.
    // A matching id proves nothing by itself; the signatures decide.
    if (signature.key_id != key.key_id) {
        return fail("the package was signed with key " + format_key_id(signature.key_id) +
                    ", not with the configured public key " + format_key_id(key.key_id));
    }
    if (!sodium::ed25519_verify(signature.signature, signed_message(), key.key)) {
        return fail("signature verification failed: the package does not match its signature");
    }

    // The global signature covers the 64 signature bytes followed by the comment, 76 bytes for a
    // 12-character comment. This ties the comment to this signature, so one taken from another
    // release is refused.
    std::vector<std::uint8_t> global_message(signature.signature.begin(),
                                             signature.signature.end());
    global_message.insert(global_message.end(), signature.trusted_comment.begin(),
                          signature.trusted_comment.end());
    if (!sodium::ed25519_verify(signature.global_signature, global_message, key.key)) {
        return fail(
            "signature verification failed: the trusted comment does not match its signature");
    }
    return {};
}

// The key and the signature as the updater configures them (base64 texts of their files).
Result<std::pair<MinisignPublicKey, MinisignSignature>> read_key_and_signature(
    std::string_view signature_b64, std::string_view pubkey_b64) {
    // Goes before the decoding and verifying calls, so a library that cannot start is reported as
    // such.
    RURURAV_TRY(sodium::initialize());
    const auto key_text = RURURAV_TRY(decode_text(
        pubkey_b64, "the update public key", "the base64 text of the minisign public-key file"));
    auto key = RURURAV_TRY(parse_minisign_public_key(key_text));

    const auto signature_text = RURURAV_TRY(decode_text(
        signature_b64, "the update signature",
        "the base64 text of the signature file produced when the release was packaged"));
    auto signature = RURURAV_TRY(parse_minisign_signature(signature_text));
    return std::pair{key, std::move(signature)};
}

}  // namespace

Status verify_minisign(std::span<const std::uint8_t> data, const MinisignPublicKey& key,
                       const MinisignSignature& signature) {
    // The digest is computed inside the callback, so a key id mismatch costs no hashing.
    if (signature.prehashed) {
        return verify_with(key, signature, [&] { return PackageDigest::of(data); });
    }
    return verify_with(key, signature, [&] { return data; });
}

Status verify_signature(std::span<const std::uint8_t> data, std::string_view signature_b64,
                        std::string_view pubkey_b64) {
    const auto read = RURURAV_TRY(read_key_and_signature(signature_b64, pubkey_b64));
    return verify_minisign(data, read.first, read.second);
}

PackageVerifier::PackageVerifier(std::string_view signature_b64, std::string_view pubkey_b64)
    : m_parsed(fail("the package has not been checked")) {
    // A constructor cannot return an error, so a bad key or signature is kept in m_parsed and
    // reported by verdict.
    auto read = read_key_and_signature(signature_b64, pubkey_b64);
    if (!read) {
        m_parsed = fail(read.error());
        return;
    }
    m_parsed = Parsed{read->first, std::move(read->second)};
    // The legacy form needs the whole content at once, so its pieces are counted but not hashed.
    if (m_parsed->signature.prehashed) m_hash.emplace();
}

void PackageVerifier::add(std::span<const std::uint8_t> piece) noexcept {
    m_added += piece.size();
    if (m_hash) m_hash->update(piece);
}

Status PackageVerifier::verdict(std::span<const std::uint8_t> data) {
    if (!m_parsed) return fail(m_parsed.error());
    const auto& [key, signature] = *m_parsed;
    // Falls back to the whole of data when the running digest cannot stand for it: with 300 bytes
    // added and 400 in data, all 400 are hashed again. Only the sizes are compared, so the pieces
    // must be the bytes of data in order.
    if (!signature.prehashed || !m_hash || m_added != data.size()) {
        m_hash.reset();
        return verify_minisign(data, key, signature);
    }
    return verify_with(key, signature, [this] {
        auto digest = m_hash->finish();
        // A finished hash cannot be continued or finished again; once it is gone, a repeated
        // verdict takes the fallback above.
        m_hash.reset();
        return digest;
    });
}

}  // namespace rururav::updater
