#include "components/updater/download.hpp"

#include <sys/mman.h>

#include <cstdint>

#include "components/updater/install.hpp"
#include "components/updater/minisign.hpp"
#include "components/updater/verifier_worker.hpp"
#include "components/updater/package_kind.hpp"
#include "lib/curl/http.hpp"

namespace rururav::updater {

namespace {
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

// Asks for transparent huge pages over the reserved, still untouched buffer. Faulting a package of
// hundreds of MiB in 4 KiB pages costs as much as receiving it on some (virtual) machines, and the
// signature check then reads it with fewer TLB misses. Only a hint: ignored where unsupported.
void advise_huge_pages(std::vector<std::uint8_t>& buffer) noexcept {
    const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t last = (begin + buffer.capacity()) & ~(kHugePage - 1);
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}
}  // namespace

std::optional<std::uint64_t> announced_length(const std::optional<std::string>& header) {
    if (!header) return std::nullopt;
    std::string_view text = *header;
    for (const char c : text)
        if (c < 0x21 || c > 0x7E) return std::nullopt;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::string package_too_large_text(std::uint64_t limit) {
    return "the update package is larger than " + std::to_string(limit) +
           " bytes, the most this application accepts";
}

std::string insecure_download_text(std::string_view url) {
    return "The update download must use a secure protocol like `https`: " + std::string(url);
}

namespace {

// The download; with a worker, it is told of every byte as it lands in the buffer, and is caught
// up before the buffer may move.
Result<std::vector<std::uint8_t>> download_into(const UpdateRecord& record,
                                                const ChunkCallback& on_chunk,
                                                const FinishedCallback& on_finished,
                                                VerifierWorker* worker) {
    const bool insecure_allowed = record.config.dangerous_insecure_transport_protocol;
    const auto url = RURURAV_TRY(http::parse_url(record.download_url));
    if (url.scheme != "https" && !insecure_allowed) return fail(insecure_download_text(url.text));
    const std::uint64_t limit = record.config.max_package_bytes;
    http::ClientOptions options = record.client_options;
    // Where the package is and every redirect on the way: https, like the endpoint.
    options.https_only = !insecure_allowed;
    options.max_body_bytes = limit;
    auto client = RURURAV_TRY(http::Client::create(options));
    http::Headers headers = {{"Accept", "application/octet-stream"}};

    std::vector<std::uint8_t> buffer;
    std::optional<std::uint64_t> total;
    std::optional<Error> status_error;
    auto head = client.get_streaming(
        record.download_url, headers,
        [&](const http::ResponseHead& response) {
            if (response.status < 200 || response.status > 299) {
                status_error = Error("`Download request failed with status: " +
                                     std::to_string(response.status) + " " +
                                     std::string(http::reason_phrase(response.status)) + "`");
                return false;
            }
            total = announced_length(response.header("Content-Length"));
            // Never more than the ceiling (a larger announced length has ended the transfer
            // before this), so the buffer is never moved while it fills. Without a length the
            // whole ceiling is reserved: address space only, pages come as bytes arrive.
            try {
                buffer.reserve(static_cast<std::size_t>(total && *total <= limit ? *total : limit));
                advise_huge_pages(buffer);
            } catch (const std::bad_alloc&) {
                // The address space was refused: the buffer grows as the pieces arrive.
            }
            return true;
        },
        [&](std::span<const std::uint8_t> piece) {
            if (on_chunk) on_chunk(piece.size(), total);
            if (worker && buffer.size() + piece.size() > buffer.capacity()) worker->caught_up();
            buffer.insert(buffer.end(), piece.begin(), piece.end());
            if (worker) worker->received(buffer.data(), buffer.size());
            return true;
        });
    if (status_error) return fail(std::move(*status_error));
    if (!head && head.error().code == http::kBodyTooLarge)
        return fail(package_too_large_text(limit));
    if (!head) return fail(head.error());
    if (on_finished) on_finished();
    return buffer;
}

}  // namespace

Result<std::vector<std::uint8_t>> download(const UpdateRecord& record,
                                           const ChunkCallback& on_chunk,
                                           const FinishedCallback& on_finished) {
    return download_into(record, on_chunk, on_finished, nullptr);
}

Result<std::vector<std::uint8_t>> download_verified(const UpdateRecord& record,
                                                    const ChunkCallback& on_chunk,
                                                    const FinishedCallback& on_finished) {
    PackageVerifier verifier(record.signature, record.config.pubkey);
    Result<std::vector<std::uint8_t>> package = fail("the package was not downloaded");
    {
        VerifierWorker worker(verifier);
        package = download_into(record, on_chunk, on_finished, &worker);
        // A refused download leaves the scope at once, which stops the worker mid-package.
        if (package) worker.finish();
    }
    if (!package) return package;
    RURURAV_TRY(verifier.verdict(*package));
    return package;
}

Status download_and_install(const UpdateRecord& record, const ChunkCallback& on_chunk,
                            const FinishedCallback& on_finished) {
    const auto package = RURURAV_TRY(download_verified(record, on_chunk, on_finished));
    InstallTarget target;
    target.kind_name = std::string(package_kind_name(record.env.kind));
    target.executable = record.env.executable;
    target.version = record.version;
    return install_update(package, target);
}

}  // namespace rururav::updater
