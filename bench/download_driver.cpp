// Downloads a package with the updater's own download step, as the update task does after a
// check found a release: the same HTTP settings (SSL_CERT_FILE names the test CA), one buffer in
// memory, no installation.
//
//   rururav-bench-download [--verify | --verify-whole SIGNATURE-FILE PUBLIC-KEY-FILE] URL
//
// Prints one JSON line {"bytes", "rss_before_kib", "peak_after_kib"}: the process's resident size
// just before the download, with the peak counter reset there, and the peak at the end; their
// difference is the download's peak memory growth. Ends with status 1 and the error text when the
// download fails.
//
// --verify downloads and checks the package's signature as the update task does (a worker hashes
// the buffer behind the transfer); --verify-whole checks it over the whole buffer once the download
// has ended (as before the pieces were hashed). Either adds "verdict" ("verified" or the verifier's
// text; status 1 when not verified) and "after_last_byte_ms": from the arrival of the last piece to
// the verdict.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string>

#include "components/updater/check.hpp"
#include "components/updater/download.hpp"
#include "components/updater/minisign.hpp"
#include "lib/sodium/sodium.hpp"

namespace {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), or -1.
long status_kib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// Resets the peak resident size of this process to its current size.
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The base64 text of a file's content, as the updater is configured with signatures and keys.
bool read_base64(const char* path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    out = rururav::sodium::base64_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return true;
}

// A JSON string of the verifier's text (quotes and backslashes escaped, controls dropped).
std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) >= 0x20) out += c;
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    enum class Check { none, streamed, whole } check = Check::none;
    std::string signature_b64;
    std::string pubkey_b64;
    if (argc == 5 && (std::strcmp(argv[1], "--verify") == 0 ||
                      std::strcmp(argv[1], "--verify-whole") == 0)) {
        check = std::strcmp(argv[1], "--verify") == 0 ? Check::streamed : Check::whole;
        if (!read_base64(argv[2], signature_b64) || !read_base64(argv[3], pubkey_b64)) {
            std::fprintf(stderr, "cannot read the signature or the key\n");
            return 2;
        }
        argc -= 3;
        argv += 3;
    }
    if (argc != 2) {
        std::fprintf(stderr,
                     "usage: %s [--verify | --verify-whole SIGNATURE-FILE PUBLIC-KEY-FILE] URL\n",
                     argv[0]);
        return 2;
    }
    using namespace rururav::updater;
    UpdaterConfig config;
    config.endpoints = {argv[1]};
    UpdaterEnv env;
    env.version.major = 1;
    env.version.minor = 3;
    env.version.patch = 2;
    auto updater = Updater::create(config, env);
    if (!updater) {
        std::printf("%s\n", updater.error().message.c_str());
        return 1;
    }
    UpdateRecord record;
    record.download_url = argv[1];
    record.config = updater->config();
    record.env = updater->env();
    record.client_options = updater->client_options();

    using Clock = std::chrono::steady_clock;
    Clock::time_point last_piece{};
    std::uint64_t received = 0;
    std::optional<std::uint64_t> announced;
    const ChunkCallback on_chunk = [&](std::size_t piece, std::optional<std::uint64_t> total) {
        last_piece = Clock::now();
        received += piece;
        announced = total;
    };
    record.signature = signature_b64;
    record.config.pubkey = pubkey_b64;

    reset_peak();
    const long before = status_kib("VmRSS");
    std::string verdict = "verified";
    auto package = check == Check::streamed ? download_verified(record, on_chunk, nullptr)
                                            : download(record, on_chunk, nullptr);
    if (package && check == Check::whole) {
        if (auto verified = verify_signature(*package, signature_b64, pubkey_b64); !verified)
            verdict = verified.error().message;
    } else if (!package && check == Check::streamed && announced && received == *announced) {
        verdict = package.error().message;  // the whole package arrived: the verifier's text
    } else if (!package) {
        std::printf("%s\n", package.error().message.c_str());
        return 1;
    }
    const std::chrono::duration<double, std::milli> after = Clock::now() - last_piece;
    const long peak = status_kib("VmHWM");
    std::string verdict_fields;
    if (check != Check::none) {
        verdict_fields = ", \"verdict\": " + json_string(verdict) +
                         ", \"after_last_byte_ms\": " + std::to_string(after.count());
    }
    std::printf("{\"bytes\": %zu, \"rss_before_kib\": %ld, \"peak_after_kib\": %ld%s}\n",
                static_cast<std::size_t>(received), before, peak, verdict_fields.c_str());
    return verdict == "verified" ? 0 : 1;
}
