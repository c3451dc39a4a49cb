#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "components/updater/check.hpp"

namespace rururav::updater {

// Called once per received piece: the piece's length and the total length the server announced.
using ChunkCallback = std::function<void(std::size_t piece, std::optional<std::uint64_t> total)>;
// Called once when the whole package has arrived.
using FinishedCallback = std::function<void()>;
// Called with the bytes of every received piece, in order, as they arrive.
using PieceCallback = std::function<void(std::span<const std::uint8_t> piece)>;

// The announced total length: a Content-Length of visible ASCII that reads as an unsigned decimal
// number (an optional leading "+" allowed); otherwise none.
[[nodiscard]] std::optional<std::uint64_t> announced_length(const std::optional<std::string>& header);

// The refusal of a package larger than the ceiling (announced or received).
[[nodiscard]] std::string package_too_large_text(std::uint64_t limit);
// The refusal of a download URL that is not https.
[[nodiscard]] std::string insecure_download_text(std::string_view url);

// Downloads the release package of the record into one buffer in memory: https only (also every
// redirect) unless the configuration allows insecure transport, and never more than the
// configuration's max_package_bytes (a larger Content-Length ends the transfer before the body,
// more bytes received end it at once, and no piece past the ceiling reaches on_piece). Blocks the
// calling thread.
[[nodiscard]] Result<std::vector<std::uint8_t>> download(const UpdateRecord& record,
                                                         const ChunkCallback& on_chunk,
                                                         const FinishedCallback& on_finished,
                                                         const PieceCallback& on_piece = nullptr);

// Downloads the package, checks its signature against the configured key (nothing touches the disk
// before that) and installs it as the program's package kind requires. A prehashed signature's
// digest is computed piece by piece during the download, so the verdict follows the last byte at
// once.
[[nodiscard]] Status download_and_install(const UpdateRecord& record, const ChunkCallback& on_chunk,
                                          const FinishedCallback& on_finished);

}  // namespace rururav::updater
