/*
 * Reads a gzip-compressed tar archive through libarchive in one forward pass. open sets up the
 * handle, next moves to an entry and translates its header, and read_data unpacks that entry piece
 * by piece. Failures on the handle go through error, which adds the library's own text and number.
 */
#include "lib/archive/tar_gz_reader.hpp"

#include <archive.h>
#include <archive_entry.h>

namespace rururav::archive {

void TarGzReader::Closer::operator()(struct ::archive* handle) const noexcept {
    archive_read_free(handle);
}

// Call it right after the failing call: text and number are those the handle stored last.
Error TarGzReader::error(std::string_view what) const {
    const char* text = archive_error_string(m_handle.get());
    std::string message(what);
    if (text != nullptr && *text != '\0') {
        message += ": ";
        message += text;
    }
    return Error(std::move(message), archive_errno(m_handle.get()));
}

Result<TarGzReader> TarGzReader::open(std::span<const std::uint8_t> data) {
    std::unique_ptr<struct ::archive, Closer> handle(archive_read_new());
    if (!handle) return fail("failed to create an archive reader");
    TarGzReader reader(std::move(handle));
    struct ::archive* a = reader.m_handle.get();
    if (archive_read_support_filter_gzip(a) != ARCHIVE_OK ||
        archive_read_support_format_tar(a) != ARCHIVE_OK) {
        return fail(reader.error("failed to set up the gzip and tar readers"));
    }
    if (archive_read_open_memory(a, data.data(), data.size()) != ARCHIVE_OK) {
        return fail(reader.error("failed to read the archive"));
    }
    return reader;
}

Result<std::optional<EntryInfo>> TarGzReader::next() {
    struct archive_entry* entry = nullptr;
    const int status = archive_read_next_header(m_handle.get(), &entry);
    if (status == ARCHIVE_EOF) return std::optional<EntryInfo>();
    // ARCHIVE_WARN still yields a usable header (e.g. an unconvertible file name).
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
        return fail(error("failed to read the archive"));
    }
    EntryInfo info;
    if (const char* path = archive_entry_pathname(entry); path != nullptr) info.path = path;
    // Tested before the file type, because a hard link is marked by its link target and its type
    // alone can look like a regular file.
    if (archive_entry_hardlink(entry) != nullptr) {
        info.type = EntryType::Hardlink;
    } else {
        switch (archive_entry_filetype(entry)) {
        case AE_IFREG: info.type = EntryType::File; break;
        case AE_IFDIR: info.type = EntryType::Directory; break;
        case AE_IFLNK: info.type = EntryType::Symlink; break;
        default: info.type = EntryType::Other; break;
        }
    }
    if (archive_entry_size_is_set(entry) != 0) {
        const la_int64_t size = archive_entry_size(entry);
        // A negative size stays unset; the cast would make it a huge number.
        if (size >= 0) info.size = static_cast<std::uint64_t>(size);
    }
    info.permissions = static_cast<unsigned>(archive_entry_perm(entry));
    return std::optional<EntryInfo>(std::move(info));
}

Result<std::size_t> TarGzReader::read_data(std::span<std::uint8_t> buffer) {
    const la_ssize_t count = archive_read_data(m_handle.get(), buffer.data(), buffer.size());
    // Any negative status fails here, ARCHIVE_WARN included, while next accepts that one for a
    // header.
    if (count < 0) return fail(error("failed to unpack the archive entry"));
    return static_cast<std::size_t>(count);
}

}  // namespace rururav::archive
