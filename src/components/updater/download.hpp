#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "components/updater/check.hpp"

namespace rururav::updater {

// Called once per received piece: the piece's length and the total length the server announced.
using ChunkCallback = std::function<void(std::size_t piece, std::optional<std::uint64_t> total)>;
// Called once when the whole package has arrived.
using FinishedCallback = std::function<void()>;


// The announced total length: a Content-Length of visible ASCII that reads as an unsigned decimal
// number (an optional leading "+" allowed); otherwise none.
[[nodiscard]] std::optional<std::uint64_t> announced_length(
    const std::optional<std::string>& header);

// The refusal of a package larger than the ceiling (announced or received).
[[nodiscard]] std::string package_too_large_text(std::uint64_t limit);
// The refusal of a download URL that is not https.
[[nodiscard]] std::string insecure_download_text(std::string_view url);

// Downloads the release package of the record into one buffer in memory: https only (also every
// redirect) unless the configuration allows insecure transport, and never more than the
// configuration's max_package_bytes (a larger Content-Length ends the transfer before the body,
// more bytes received end it at once). Blocks the calling thread.
[[nodiscard]] Result<std::vector<std::uint8_t>> download(const UpdateRecord& record,
                                                         const ChunkCallback& on_chunk,
                                                         const FinishedCallback& on_finished);

// The same download, with the package's signature checked against the configured key: the package
// only when it holds, else the verifier's text. For a prehashed signature a worker thread hashes
// the buffer behind the transfer, so that when the last byte is in only the Ed25519 checks
// remain; a refused download stops the hashing at once.
[[nodiscard]] Result<std::vector<std::uint8_t>> download_verified(
    const UpdateRecord& record, const ChunkCallback& on_chunk, const FinishedCallback& on_finished);

// Downloads and checks the package (download_verified; nothing touches the disk before that) and
// installs it as the program's package kind requires.
[[nodiscard]] Status download_and_install(const UpdateRecord& record, const ChunkCallback& on_chunk,
                                          const FinishedCallback& on_finished);

}  // namespace rururav::updater
