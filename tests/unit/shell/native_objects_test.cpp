/*
 * Tests the accelerator parser and the image decoder against real GDK constants and real PNG
 * bytes. Accelerator text goes through parse_accelerator and must give an exact key and modifier
 * pair, or an error that repeats the text. Image bytes come from png_of, which encodes a pixbuf in
 * memory; they reach decode_image directly, or read_image_file through files in a temporary
 * directory. Refusals are compared by message, so rewording an error breaks these tests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "glib/object_ptr.hpp"
#include "shell/image.hpp"
#include "shell/menu.hpp"

namespace rururav::shell {
namespace {

// Modifier names match in any letter case, and several spellings give one mask: CmdOrCtrl,
// CommandOrControl and ctrl all yield GDK_CONTROL_MASK. Letters yield the lowercase keyval even
// with Shift, so "CmdOrCtrl+Shift+K" gives GDK_KEY_k. In "Ctrl++" the first plus separates and the
// second is the key.
TEST(AcceleratorTest, ModifiersAndKeysAsPagesWriteThem) {
    struct Case {
        const char* text;
        unsigned key;
        unsigned modifiers;
    };
    const Case good[] = {
        {"CmdOrCtrl+Shift+K", GDK_KEY_k, GDK_CONTROL_MASK | GDK_SHIFT_MASK},
        {"ctrl+q", GDK_KEY_q, GDK_CONTROL_MASK},
        {"Alt+F4", GDK_KEY_F4, GDK_MOD1_MASK},
        {"F24", GDK_KEY_F24, 0},
        {"Super+Space", GDK_KEY_space, GDK_SUPER_MASK},
        {"Ctrl+Plus", GDK_KEY_plus, GDK_CONTROL_MASK},
        {"Ctrl++", GDK_KEY_plus, GDK_CONTROL_MASK},
        {"Shift+ArrowDown", GDK_KEY_Down, GDK_SHIFT_MASK},
        {"CommandOrControl+,", GDK_KEY_comma, GDK_CONTROL_MASK},
        {"Option+Delete", GDK_KEY_Delete, GDK_MOD1_MASK},
        {"Ctrl+7", GDK_KEY_7, GDK_CONTROL_MASK},
    };
    for (const auto& c : good) {
        auto accel = parse_accelerator(c.text);
        ASSERT_TRUE(accel.has_value()) << c.text << ": " << accel.error().message;
        EXPECT_EQ(*accel, (Accelerator{c.key, c.modifiers})) << c.text;
    }
    // The key must come last and be present, so "K+Ctrl", "Ctrl+" and "Ctrl+Shift" all fail.
    // Function keys stop at F24, which leaves F0 and F25 outside the range.
    for (const char* bad : {"", "Ctrl+", "Ctrl+Hyper+K", "K+Ctrl", "Ctrl+F25", "Ctrl+F0", "Ctrl+é",
                            "Ctrl+Shift", "Ctrl+Enterprise"}) {
        auto accel = parse_accelerator(bad);
        ASSERT_FALSE(accel.has_value()) << bad;
        EXPECT_EQ(accel.error().message, std::string("invalid accelerator: ") + bad);
    }
}

std::vector<std::uint8_t> png_of(int width, int height) {
    auto pixbuf = glib::ObjectPtr<GdkPixbuf>::adopt(
        gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height));
    // The fill value is read as RGBA from the high byte down, so each pixel becomes 0x11, 0x22,
    // 0x33, 0x44.
    gdk_pixbuf_fill(pixbuf.get(), 0x11223344);
    gchar* buffer = nullptr;
    gsize size = 0;
    // EXPECT is used because ASSERT returns without a value and cannot compile in a function that
    // returns a vector.
    EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "png", nullptr, nullptr));
    // The bytes are copied out first, since the buffer belongs to the caller and g_free ends it.
    std::vector<std::uint8_t> out(buffer, buffer + size);
    g_free(buffer);
    return out;
}

TEST(ImageTest, DecodesToRgbaAndRefusesWhatIsNotAnImageOrTooLarge) {
    const auto png = png_of(3, 2);
    auto image = decode_image(png);
    ASSERT_TRUE(image.has_value()) << image.error().message;
    EXPECT_EQ(image->width, 3u);
    EXPECT_EQ(image->height, 2u);
    // 3 x 2 pixels at four bytes each make 24 bytes, with no padding at the end of a row.
    ASSERT_EQ(image->rgba.size(), 24u);
    EXPECT_EQ((std::vector<std::uint8_t>(image->rgba.begin(), image->rgba.begin() + 4)),
              (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44}));

    EXPECT_EQ(decode_image({}).error().message, "the image is empty");
    const std::vector<std::uint8_t> garbage(100, 0x5a);
    EXPECT_TRUE(decode_image(garbage).error().message.starts_with("cannot decode the image"));
    const std::vector<std::uint8_t> cut(png.begin(),
                                        png.begin() + static_cast<long>(png.size() / 2));
    EXPECT_FALSE(decode_image(cut).has_value());
    // 2049 x 2048 pixels is one column more than the RGBA limit allows.
    EXPECT_EQ(decode_image(png_of(2049, 2048)).error().message, "the image is too large");
}

TEST(ImageTest, ReadsOnlyRegularFilesOfBoundedSize) {
    char dir_template[] = "/tmp/image-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::filesystem::path dir = dir_template;
    const auto png = png_of(4, 4);
    {
        // The unnamed stream closes at the end of this statement, and big closes at the end of the
        // block, so both files are fully written before they are read.
        std::ofstream(dir / "icon.png", std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()), static_cast<long>(png.size()));
        std::ofstream big(dir / "big.png", std::ios::binary);
        // Seeking to the limit and writing one byte gives a file of kMaxEncodedImageBytes + 1
        // bytes, the smallest size that is refused, without writing the bytes before it.
        big.seekp(static_cast<long>(kMaxEncodedImageBytes));
        big.put('x');
    }
    // A pipe with no writer would block a plain open; it is refused without being read.
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);

    auto image = read_image_file((dir / "icon.png").string());
    ASSERT_TRUE(image.has_value()) << image.error().message;
    EXPECT_EQ(image->width, 4u);
    EXPECT_EQ(read_image_file(dir.string()).error().message, dir.string() + ": not a regular file");
    EXPECT_EQ(read_image_file((dir / "pipe").string()).error().message,
              (dir / "pipe").string() + ": not a regular file");
    EXPECT_EQ(read_image_file((dir / "big.png").string()).error().message,
              (dir / "big.png").string() + ": the image file is too large");
    EXPECT_TRUE(read_image_file((dir / "missing.png").string())
                    .error()
                    .message.starts_with((dir / "missing.png").string() + ": "));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace rururav::shell
