// Base64 decoding and minisign verification, against keys and signatures made by the real
// minisign tool at test time.

#include <algorithm>
#include <span>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "components/updater/minisign.hpp"
#include "components/updater/verifier_worker.hpp"
#include "install_test_support.hpp"
#include "lib/sodium/sodium.hpp"

namespace rururav::updater::test {
namespace {

using ::testing::HasSubstr;

// Signature and key files are passed to the verifier as base64 of their whole text. Their inner
// lines are base64 already, so those bytes end up encoded twice.
std::string b64(std::string_view text) { return sodium::base64_encode(to_bytes(text)); }

TEST(InstallBase64, DecodesCanonicalTextAndRoundTrips) {
    struct Case {
        std::string_view text;
        std::string_view bytes;
    };
    // The texts cover no padding, one '=' and two. "+/+/" exercises the last two symbols of the
    // alphabet: values 62, 63, 62, 63 join to the bits of FB FF BF.
    const Case cases[] = {
        {"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"Zm9vYg==", "foob"},
        {"Zm9vYmE=", "fooba"}, {"Zm9vYmFy", "foobar"}, {"+/+/", "\xfb\xff\xbf"},
    };
    for (const auto& c : cases) {
        auto decoded = sodium::base64_decode(c.text);
        ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().message;
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.bytes) << c.text;
        // Encoding the result again must give the very same text, padding included, so each byte
        // sequence here has one accepted spelling.
        EXPECT_EQ(sodium::base64_encode(*decoded), c.text);
    }
    // The buffer grows by one byte a pass, so lengths 1 to 256 go through every padding form, and
    // the last pass holds each byte value once.
    Bytes all;
    for (int i = 0; i < 256; ++i) {
        all.push_back(static_cast<std::uint8_t>(i));
        auto decoded = sodium::base64_decode(sodium::base64_encode(all));
        ASSERT_TRUE(decoded);
        ASSERT_EQ(*decoded, all);
    }
}

TEST(InstallBase64, RejectsNonCanonicalAndMalformedText) {
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    // Two symbols carry 12 bits for one byte, so the low four bits of the second must be zero: 'g'
    // is 100000 and passes, 'h' is 100001 and does not. Three symbols leave two spare bits, which
    // '9' (111101) sets. The newline case is 8 characters long, so it gets past the length check
    // and fails on the symbol. '-' and '_' belong to the URL variant of base64, which is not
    // accepted.
    const Case cases[] = {
        {"Zg", "length 2 is not a multiple of 4"},
        {"Zg=", "length 3 is not a multiple of 4"},
        {"Zm9vYg", "length 6 is not a multiple of 4"},
        {"Zh==", "last symbol 'h' at offset 1 has non-zero unused bits"},
        {"Zm9=", "last symbol '9' at offset 2 has non-zero unused bits"},
        {"Zg=a", "padding '=' at offset 2 before the end"},
        {"====", "padding '=' at offset 0 before the end"},
        {"Zm9v\n\n\n\n", "symbol 0x0A at offset 4"},
        {" Zg=", "symbol 0x20 at offset 0"},
        {"Zm9-", "symbol '-' at offset 3"},
        {"Zm9_", "symbol '_' at offset 3"},
    };
    for (const auto& c : cases) {
        auto decoded = sodium::base64_decode(c.text);
        ASSERT_FALSE(decoded) << c.text;
        EXPECT_THAT(decoded.error().message, HasSubstr("invalid base64"));
        EXPECT_THAT(decoded.error().message, HasSubstr(c.message)) << c.text;
    }
}

// One package signed by the tool in both forms, and a second, unrelated key.
class InstallMinisign : public ::testing::Test {
protected:
    // Runs before each test, so every test has fresh keys. The packages must be on disk before
    // they are signed, because the tool is given their paths. The last argument of minisign_sign
    // picks the legacy form when true and the pre-hashed form when false.
    void SetUp() override {
        m_key = make_minisign_key(m_dir.path(), "release");
        m_other_key = make_minisign_key(m_dir.path(), "other");
        m_package = "!<arch>\ndebian-binary   a package body\n";
        // Multiplying by an odd number makes the low byte run through all 256 values, so the
        // package holds NUL and newline bytes. With its 39-byte head it is 5039 bytes long.
        for (int i = 0; i < 5000; ++i) m_package += static_cast<char>(i * 7 + 3);
        write_file(m_dir / "package.deb", m_package);
        m_prehashed = minisign_sign(m_key, m_dir / "package.deb", false);
        m_legacy = minisign_sign(m_key, m_dir / "package.deb", true);
        write_file(m_dir / "other.deb", "!<arch>\ndebian-binary   another package\n");
        // Signed with the same key as the main package, so the key id matches and only the check
        // of the contents can refuse these.
        m_other_file_prehashed = minisign_sign(m_key, m_dir / "other.deb", false);
        m_other_file_legacy = minisign_sign(m_key, m_dir / "other.deb", true);
        m_pubkey_b64 = b64(read_file(m_key.public_key));
        m_other_pubkey_b64 = b64(read_file(m_other_key.public_key));
    }

    // The whole-buffer verdict, after checking that the verifier fed during a download gives the
    // same one (the same text on failure) for every way the package may arrive in pieces.
    Status verify(std::string_view package, std::string_view signature_b64,
                  std::string_view pubkey_b64) const {
        // The spans handed out below point into this copy, so it has to outlive every verifier in
        // the loop.
        const Bytes bytes = to_bytes(package);
        auto whole = verify_signature(bytes, signature_b64, pubkey_b64);
        // BLAKE2b, the hash behind pre-hashed signatures, works on 128-byte blocks, so 127, 128
        // and 129 end just before, on and just after a block boundary. The last size exceeds the
        // package and delivers it in one piece; the added 1 also keeps the step above zero for an
        // empty package.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{127}, std::size_t{128},
                                        std::size_t{129}, std::size_t{1000}, bytes.size() + 1}) {
            // A malformed signature or key does not surface here: the constructor returns no
            // status, and the error comes out of verdict().
            PackageVerifier verifier(signature_b64, pubkey_b64);
            for (std::size_t at = 0; at < bytes.size(); at += piece) {
                verifier.add(std::span(bytes).subspan(at, std::min(piece, bytes.size() - at)));
            }
            auto streamed = verifier.verdict(bytes);
            // These are EXPECT checks because the ASSERT macros return without a value and cannot
            // be used in a function that returns Status.
            EXPECT_EQ(streamed.has_value(), whole.has_value()) << "pieces of " << piece;
            // The texts are compared only when both sides failed, since a successful result has no
            // error to read. A disagreement was already reported by the check above.
            if (!streamed && !whole) {
                EXPECT_EQ(streamed.error().message, whole.error().message) << "pieces of " << piece;
            }
        }
        return whole;
    }

    TempDir m_dir;
    MinisignKey m_key;
    MinisignKey m_other_key;
    std::string m_package;
    // The signature fields hold the files' plain text as the tool wrote it; tests wrap them with
    // b64() before verifying, which lets them edit single lines first.
    std::string m_prehashed;
    std::string m_legacy;
    // Good signatures by the release key, but of another file.
    std::string m_other_file_prehashed;
    std::string m_other_file_legacy;
    std::string m_pubkey_b64;
    std::string m_other_pubkey_b64;
};

TEST_F(InstallMinisign, GoodPrehashedAndLegacySignaturesVerify) {
    auto prehashed = parse_minisign_signature(m_prehashed);
    ASSERT_TRUE(prehashed) << prehashed.error().message;
    EXPECT_TRUE(prehashed->prehashed);
    auto legacy = parse_minisign_signature(m_legacy);
    ASSERT_TRUE(legacy) << legacy.error().message;
    EXPECT_FALSE(legacy->prehashed);

    // Both forms pass through verify(), so each is also checked piece by piece for every piece
    // size.
    for (const auto* signature : {&m_prehashed, &m_legacy}) {
        auto verified = verify(m_package, b64(*signature), m_pubkey_b64);
        EXPECT_TRUE(verified) << verified.error().message;
    }
}

TEST_F(InstallMinisign, StreamedVerdictStandsOnTheWholePackage) {
    // Pieces of uneven sizes, and an empty one, as a transfer may deliver them.
    const Bytes bytes = to_bytes(m_package);
    PackageVerifier uneven(b64(m_prehashed), m_pubkey_b64);
    std::size_t at = 0;
    for (std::size_t i = 0; at < bytes.size(); ++i) {
        // The sizes run 0, 37, 74 and so on up to 296, then wrap to 33. The empty first piece does
        // not move `at`, but `i` still advances, so the loop goes on.
        const std::size_t size = std::min(bytes.size() - at, i * 37 % 300);  // the first is empty
        uneven.add(std::span(bytes).subspan(at, size));
        at += size;
    }
    auto verified = uneven.verdict(bytes);
    EXPECT_TRUE(verified) << verified.error().message;

    // A verdict on more or less than was added hashes what it is given: the streamed digest never
    // decides about bytes it did not see.
    std::string longer = m_package + "appended after the signed package";
    // Only 2519 of the 5039 bytes are added before the verdict on all of them. A verdict resting
    // on the streamed digest would refuse this genuine package.
    PackageVerifier partly(b64(m_prehashed), m_pubkey_b64);
    partly.add(std::span(bytes).first(bytes.size() / 2));
    auto whole = partly.verdict(bytes);
    EXPECT_TRUE(whole) << whole.error().message;
    // The reverse case: the digest of the added bytes matches the signature, yet the verdict is
    // asked about a longer buffer and must fail.
    PackageVerifier all_of_it(b64(m_prehashed), m_pubkey_b64);
    all_of_it.add(bytes);
    auto appended = all_of_it.verdict(to_bytes(longer));
    ASSERT_FALSE(appended);
    EXPECT_THAT(appended.error().message, HasSubstr("the package does not match its signature"));
}

// The worker hashes the buffer as a download fills it: in pieces of every size, with the buffer
// moving whenever it is full (the download catches the worker up first), and over several of the
// worker's batches.
TEST_F(InstallMinisign, WorkerHashesTheBufferBehindTheDownload) {
    // Twelve batches and 12345 bytes more, so the worker has to go round many times for one
    // package.
    std::string large(3 * VerifierWorker::kBatchBytes * 4 + 12345, '\0');
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(i * 2654435761U >> 13);
    write_file(m_dir / "large.deb", large);
    const std::string signature_b64 = b64(minisign_sign(m_key, m_dir / "large.deb", false));
    // Only the very last byte differs, so the change is seen only if the tail of the buffer is
    // taken into account.
    std::string changed = large;
    changed[changed.size() - 1] ^= 0x01;

    for (const auto* package : {&large, &changed}) {
        const Bytes bytes = to_bytes(*package);
        const bool genuine = package == &large;
        for (const std::size_t piece :
             {std::size_t{1000}, std::size_t{16384}, std::size_t{999999}}) {
            SCOPED_TRACE((genuine ? "genuine, pieces of " : "changed, pieces of ") +
                         std::to_string(piece));
            PackageVerifier verifier(signature_b64, m_pubkey_b64);
            Bytes buffer;
            buffer.reserve(piece);  // small, so that the buffer moves many times
            {
                // The inner scope ends the worker before the verdict is asked, so nothing else is
                // using the verifier by then.
                VerifierWorker worker(verifier);
                for (std::size_t at = 0; at < bytes.size(); at += piece) {
                    const auto next =
                        std::span(bytes).subspan(at, std::min(piece, bytes.size() - at));
                    // Inserting past the capacity moves the vector and frees the old storage,
                    // which the worker may still be reading, so it must catch up first. An insert
                    // that fits leaves the earlier bytes where they are and needs no wait.
                    if (buffer.size() + next.size() > buffer.capacity()) worker.caught_up();
                    buffer.insert(buffer.end(), next.begin(), next.end());
                    // The worker gets the start of the buffer and the total received so far, not
                    // just the new piece. The pointer is passed again each time because the insert
                    // may have moved the data.
                    worker.received(buffer.data(), buffer.size());
                }
                // Called before the worker goes out of scope, because its destructor alone does
                // not wait for the remaining bytes to be hashed, as the last part of this test
                // relies on.
                worker.finish();
            }
            auto verdict = verifier.verdict(buffer);
            EXPECT_EQ(verdict.has_value(), genuine);
            if (!genuine) {
                EXPECT_THAT(verdict.error().message,
                            HasSubstr("the package does not match its signature"));
            }
        }
    }

    // A download refused half-way ends the worker without waiting for the rest to be hashed; a
    // verdict asked for all the same is still the whole package's.
    PackageVerifier verifier(signature_b64, m_pubkey_b64);
    // Declared outside the scope below so that the bytes outlive the worker reading them.
    const Bytes bytes = to_bytes(large);
    {
        VerifierWorker worker(verifier);
        // No finish() follows, so the worker is destroyed with an unknown share of the package
        // hashed. The verdict must come out right whatever that share is.
        worker.received(bytes.data(), bytes.size());
    }
    auto verdict = verifier.verdict(bytes);
    EXPECT_TRUE(verdict) << verdict.error().message;
}

TEST_F(InstallMinisign, KeyIdIsPrintedAsTheToolPrintsIt) {
    const std::string file = read_file(m_key.public_key);
    auto key = parse_minisign_public_key(file);
    ASSERT_TRUE(key) << key.error().message;
    // The tool's comment line reads "untrusted comment: minisign public key <ID>", where the tool
    // leaves out leading zeros of the id (one key in sixteen starts with one).
    const std::string line = file.substr(0, file.find('\n'));
    // The id is the last word of the comment line. It is padded to 16 digits to match
    // format_key_id: an id printed with 15 digits gets one zero in front.
    std::string id = line.substr(line.rfind(' ') + 1);
    if (id.size() < 16) id.insert(0, 16 - id.size(), '0');
    EXPECT_EQ(id, format_key_id(key->key_id)) << line;
}

TEST_F(InstallMinisign, TamperedOrForeignInputFailsWithItsText) {
    // The search text starts with a newline because "untrusted comment: " on the first line
    // contains "trusted comment: " as well. The x goes in after the prefix, so the line still
    // parses and only the global signature, which covers the comment, can refuse it.
    const std::string changed_comment = [&] {
        std::string text = m_prehashed;
        const auto at =
            text.find("\ntrusted comment: ") + std::string_view("\ntrusted comment: ").size();
        text.insert(at, "x");
        return text;
    }();
    // The search starts one character before the final newline, so it finds the newline that ends
    // the third line. Everything up to and including that one is kept.
    const std::string without_global_line = m_prehashed.substr(
        0, m_prehashed.rfind('\n', m_prehashed.size() - 2) + 1);
    const std::string prehashed_b64 = b64(m_prehashed);
    // Cut by whole base64 groups, so the decoder accepts it and the damage shows in the file.
    const std::string truncated_b64 = prehashed_b64.substr(0, prehashed_b64.size() - 12);
    // One flipped bit in the middle leaves the length and the head of the package as they were.
    std::string changed_byte = m_package;
    changed_byte[changed_byte.size() / 2] ^= 0x01;

    struct Case {
        std::string name;
        std::string package;
        std::string signature_b64;
        std::string pubkey_b64;
        // Every one of these must appear in the error message.
        std::vector<std::string> texts;
    };
    // In the truncated case, the 12 base64 characters cut off stand for 9 bytes: the final newline
    // and 8 of the 88 characters of the global signature. The 80 left decode to 60 bytes. In the
    // non-UTF-8 cases each bad byte is shown as U+FFFD, while the '(' after \xc3 is kept. A public
    // key file has just two lines, so as a signature it fails for want of a trusted comment. An
    // empty signature is valid base64 and fails only when its text is parsed.
    const std::vector<Case> cases = {
        {"other key", m_package, prehashed_b64, m_other_pubkey_b64,
         {"not with the configured public key"}},
        {"changed byte, pre-hashed", changed_byte, prehashed_b64, m_pubkey_b64,
         {"the package does not match its signature"}},
        {"changed byte, legacy", changed_byte, b64(m_legacy), m_pubkey_b64,
         {"the package does not match its signature"}},
        {"signature of another file, pre-hashed", m_package, b64(m_other_file_prehashed),
         m_pubkey_b64, {"the package does not match its signature"}},
        {"signature of another file, legacy", m_package, b64(m_other_file_legacy), m_pubkey_b64,
         {"the package does not match its signature"}},
        {"changed trusted comment", m_package, b64(changed_comment), m_pubkey_b64,
         {"the trusted comment does not match its signature"}},
        {"signature file without its last line", m_package, b64(without_global_line),
         m_pubkey_b64, {"the global signature line is missing"}},
        {"truncated base64 text", m_package, truncated_b64, m_pubkey_b64,
         {"invalid minisign signature: the global signature holds 60 bytes instead of 64"}},
        {"signature is not base64", m_package, "not base64!", m_pubkey_b64,
         {"invalid base64"}},
        {"signature decodes to non-UTF-8", m_package,
         b64("untrusted comment: \xff\xfe signature\n"), m_pubkey_b64,
         {"not valid UTF-8", "\"untrusted comment: \xEF\xBF\xBD\xEF\xBF\xBD signature\n\"",
          "it must be the base64 text of the signature file produced when the release was "
          "packaged"}},
        {"public key decodes to non-UTF-8", m_package, prehashed_b64, b64("\xc3("),
         {"the update public key decodes to text that is not valid UTF-8", "\xEF\xBF\xBD("}},
        {"public key is not a key file", m_package, prehashed_b64, b64("hello"),
         {"invalid minisign public key: the first line must be an untrusted comment"}},
        {"signature is the public key", m_package, m_pubkey_b64, m_pubkey_b64,
         {"invalid minisign signature: the trusted comment line is missing"}},
        {"empty signature", m_package, "", m_pubkey_b64,
         {"invalid minisign signature: the first line must be an untrusted comment"}},
    };
    for (const auto& c : cases) {
        // Going through verify() also demands the same text from the streamed verifier for every
        // piece size.
        auto verified = verify(c.package, c.signature_b64, c.pubkey_b64);
        ASSERT_FALSE(verified) << c.name;
        for (const auto& text : c.texts) {
            EXPECT_THAT(verified.error().message, HasSubstr(text)) << c.name;
        }
    }
}

TEST_F(InstallMinisign, SignatureLineWithAnotherAlgorithmIsRejected) {
    // Rewrite the algorithm bytes of an otherwise valid signature line.
    const auto first_end = m_prehashed.find('\n');
    // The signature is the second line of the file, between its first two newlines.
    const auto second_end = m_prehashed.find('\n', first_end + 1);
    auto line =
        sodium::base64_decode(m_prehashed.substr(first_end + 1, second_end - first_end - 1));
    ASSERT_TRUE(line);
    (*line)[1] = 'X';
    // The first part ends with the first newline and the last part begins with the second, so only
    // the line between them is replaced. Key id and signature bytes stay the same, which leaves
    // the algorithm as the one reason to refuse.
    const std::string rewritten = m_prehashed.substr(0, first_end + 1) +
                                  sodium::base64_encode(*line) + m_prehashed.substr(second_end);
    auto verified = verify(m_package, b64(rewritten), m_pubkey_b64);
    ASSERT_FALSE(verified);
    EXPECT_THAT(verified.error().message, HasSubstr("unsupported signature algorithm"));
}

}  // namespace
}  // namespace rururav::updater::test
