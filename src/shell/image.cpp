#include "shell/image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "glib/object_ptr.hpp"

namespace rururav::shell {

Result<Image> load_image(const std::filesystem::path& path) {
    GError* raw = nullptr;
    auto loaded = glib::ObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_file(path.c_str(), &raw));
    glib::ErrorPtr error(raw);
    if (!loaded) return fail(error ? error->message : "cannot read the image");
    auto rgba = glib::ObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_add_alpha(loaded.get(), FALSE, 0, 0, 0));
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
        const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        image.rgba.insert(image.rgba.end(), row, row + static_cast<std::ptrdiff_t>(width) * 4);
    }
    return image;
}

}  // namespace rururav::shell
