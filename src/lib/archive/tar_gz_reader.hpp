#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.hpp"

struct archive;

// Thin wrapper of libarchive for reading a gzip-compressed tar archive held in memory. It only
// reads: entries are never written to disk by the library, the caller decides where (and whether)
// an entry's data goes.
namespace rururav::archive {

enum class EntryType { File, Directory, Symlink, Hardlink, Other };

struct EntryInfo {
    std::string path;                   // as stored in the archive, not sanitised
    EntryType type = EntryType::Other;
    std::optional<std::uint64_t> size;  // declared data size, when the header states one
    unsigned permissions = 0;           // the entry's mode bits without the file type
};

// One pass over the entries of an archive. Not thread-safe; use from one thread at a time.
class TarGzReader {
public:
    // data must outlive the reader. Fails when the bytes are not a gzip stream.
    [[nodiscard]] static Result<TarGzReader> open(std::span<const std::uint8_t> data);

    // The next entry's header, or nullopt after the last entry. Any data of the previous entry
    // that was not read is skipped.
    [[nodiscard]] Result<std::optional<EntryInfo>> next();

    // Reads the current entry's data into buffer; 0 at the end of the entry's data.
    [[nodiscard]] Result<std::size_t> read_data(std::span<std::uint8_t> buffer);

private:
    struct Closer {
        void operator()(struct ::archive* handle) const noexcept;
    };
    explicit TarGzReader(std::unique_ptr<struct ::archive, Closer> handle)
        : m_handle(std::move(handle)) {}

    [[nodiscard]] Error error(std::string_view what) const;

    std::unique_ptr<struct ::archive, Closer> m_handle;
};

}  // namespace rururav::archive
