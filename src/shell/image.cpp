/*
 * Turns image files and encoded bytes into tightly packed RGBA through gdk-pixbuf. read_image_file
 * vets and reads a file, then hands its bytes to decode_image, which enforces the size limits
 * while decoding. load_image goes straight to gdk-pixbuf instead and applies neither limit. Both
 * routes end in image_from_pixbuf, which copies the pixels, so the resulting Image does not depend
 * on any GLib object.
 */
#include "shell/image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/unique_fd.hpp"
#include "glib/error.hpp"
#include "glib/object_ptr.hpp"

namespace rururav::shell {

Result<Image> image_from_pixbuf(GdkPixbuf* pixbuf) {
    // This makes a new pixbuf with four bytes per pixel whether or not the source had alpha. FALSE
    // means that no colour is turned transparent.
    auto rgba = glib::ObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
    if (!rgba) return fail("cannot convert the image to RGBA");
    Image image;
    const int width = gdk_pixbuf_get_width(rgba.get());
    const int height = gdk_pixbuf_get_height(rgba.get());
    const int stride = gdk_pixbuf_get_rowstride(rgba.get());
    image.width = static_cast<std::uint32_t>(width);
    image.height = static_cast<std::uint32_t>(height);
    const guint8* pixels = gdk_pixbuf_read_pixels(rgba.get());
    image.rgba.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    for (int y = 0; y < height; ++y) {
        // Rows may be padded, so they start a stride apart while only width x 4 bytes of each are
        // kept. A 2 by 3 image thus gives exactly 24 bytes.
        const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        image.rgba.insert(image.rgba.end(), row, row + static_cast<std::ptrdiff_t>(width) * 4);
    }
    return image;
}

Result<Image> load_image(const std::filesystem::path& path) {
    glib::ErrorOut error;
    auto loaded =
        glib::ObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_file(path.c_str(), error.out()));
    if (!loaded) return fail(glib::to_error(error.get(), "cannot read the image"));
    return image_from_pixbuf(loaded.get());
}

Result<Image> decode_image(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return fail("the image is empty");
    if (bytes.size() > kMaxEncodedImageBytes) return fail("the image file is too large");
    auto loader = glib::ObjectPtr<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new());
    bool too_large = false;
    g_signal_connect(
        loader.get(), "size-prepared",
        G_CALLBACK(+[](GdkPixbufLoader*, int width, int height, gpointer data) noexcept {
            const auto pixels = static_cast<unsigned long long>(width < 0 ? 0 : width) *
                                static_cast<unsigned long long>(height < 0 ? 0 : height);
            // The handler can only raise the flag; the write loop reads it before the next piece.
            // 2048 by 2048 gives 16777216 bytes, exactly the limit, and passes; 2049 by 2048 gives
            // 16785408 and does not.
            if (pixels * 4 > kMaxImageRgbaBytes) *static_cast<bool*>(data) = true;
        }),
        &too_large);
    // Fed in pieces so that a huge image is stopped after its header, not after its pixels.
    constexpr std::size_t kPiece = 64 * 1024;
    glib::ErrorOut write_error;
    bool written = true;
    for (std::size_t offset = 0; offset < bytes.size() && !too_large; offset += kPiece) {
        // 150000 bytes go in as 65536, 65536 and 18928.
        const std::size_t size = std::min(kPiece, bytes.size() - offset);
        if (!gdk_pixbuf_loader_write(loader.get(), bytes.data() + offset, size,
                                     write_error.out())) {
            written = false;
            break;
        }
    }
    glib::ErrorOut close_error;
    // A loader must be closed before its last reference goes, so this runs after a failed or
    // stopped write too. For a complete write it is also where truncated data shows up.
    const bool closed = gdk_pixbuf_loader_close(loader.get(), close_error.out()) != FALSE;
    // Tested first: stopping early leaves the data incomplete, and the close error would otherwise
    // hide the real reason.
    if (too_large) return fail("the image is too large");
    if (!written)
        return fail("cannot decode the image: " +
                    glib::to_error(write_error.get(), "unknown format").message);
    if (!closed)
        return fail("cannot decode the image: " +
                    glib::to_error(close_error.get(), "incomplete data").message);
    // The loader owns this pixbuf, so it is not adopted; its pixels are copied before the loader
    // is released.
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (!pixbuf) return fail("cannot decode the image");
    return image_from_pixbuf(pixbuf);
}

Result<Image> read_image_file(const std::string& path) {
    if (path.empty()) return fail("invalid args: `path` must not be empty");
    // Non-blocking, so that opening a pipe with no writer cannot hold up the caller.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file) return fail(Error::from_errno(path, errno));
    const int fd = file.get();
    struct stat st {};
    // Asking the open descriptor rather than the path ensures that the file checked is the file
    // read, even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) return fail(Error::from_errno(path, errno));
    if (!S_ISREG(st.st_mode)) return fail(path + ": not a regular file");
    if (static_cast<unsigned long long>(st.st_size) > kMaxEncodedImageBytes)
        return fail(path + ": the image file is too large");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(Error::from_errno(path, errno));
        // The file has shrunk since its size was taken; the resize below drops the unfilled tail.
        // If it has grown, the extra bytes are not read.
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return decode_image(bytes);
}

}  // namespace rururav::shell
