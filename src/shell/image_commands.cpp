// The image commands: an image made from RGBA bytes, an encoded image or a file, held by the
// calling page, and read back. Main thread only.

#include "shell/image.hpp"
#include "shell/native_commands.hpp"
#include "shell/page_channel.hpp"
#include "shell/page_host.hpp"

namespace rururav::shell {

using nlohmann::json;

namespace {

// An image kept among a window's resources under a number. The commands get it back with
// resource_as, naming this type.
struct ImageResource : Resource {
    explicit ImageResource(Image i) : image(std::move(i)) {}
    Image image;
};

// Reads a required width or height. 640 passes; 0, -1, 640.5 and the string "640" are refused, as
// is a missing member. The unsigned test comes first, so the conversions after it cannot meet
// another type.
Result<std::uint32_t> dimension(const json& args, const char* name) {
    const auto it = args.find(name);
    if (it == args.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() == 0 ||
        it->get<std::uint64_t>() > 65535)
        return fail(std::string("invalid args: `") + name +
                    "` must be a whole number from 1 to 65535");
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

// Bytes as a page sends them: an array of whole numbers from 0 to 255.
Result<std::vector<std::uint8_t>> byte_array(const json& value, const char* name,
                                             std::size_t limit) {
    const auto invalid = [&] {
        return fail(std::string("invalid args: `") + name + "` must be an array of bytes");
    };
    if (!value.is_array()) return invalid();
    // Checked before the reserve, so an oversized array causes no allocation here.
    if (value.size() > limit) return fail(std::string("invalid args: `") + name + "` is too large");
    std::vector<std::uint8_t> out;
    out.reserve(value.size());
    for (const auto& item : value) {
        // One bad element, such as 256, -1 or 1.5, refuses the whole array instead of being cut
        // down to a byte.
        if (!item.is_number_unsigned() || item.get<std::uint64_t>() > 255) return invalid();
        out.push_back(static_cast<std::uint8_t>(item.get<std::uint64_t>()));
    }
    return out;
}

// Builds an image from pixels given as {rgba, width, height}. The size is settled from the two
// dimensions before the array is converted, so an oversized request is refused without walking its
// bytes.
Result<Image> raw_image(const json& args) {
    auto width = RURURAV_TRY(dimension(args, "width"));
    auto height = RURURAV_TRY(dimension(args, "height"));
    // Widened before multiplying, since 65535 x 65535 x 4 does not fit in 32 bits. A 2 by 3 image
    // needs 24 bytes.
    const std::size_t size = std::size_t{width} * height * 4;
    if (size > kMaxImageRgbaBytes) return fail("the image is too large");
    const auto rgba = args.find("rgba");
    if (rgba == args.end()) return fail("invalid args: `rgba` must be an array of bytes");
    auto bytes = RURURAV_TRY(byte_array(*rgba, "rgba", kMaxImageRgbaBytes));
    // Image carries no stride or length of its own, so the bytes must match the dimensions
    // exactly, neither short nor long.
    if (bytes.size() != size)
        return fail("invalid args: `rgba` must hold width x height x 4 bytes (" +
                    std::to_string(size) + "), not " + std::to_string(bytes.size()));
    return Image{width, height, std::move(bytes)};
}

}  // namespace

// The JSON type alone picks the reading: an unsigned number is the id of a held image, a string a
// path, an array the bytes of an encoded file, an object raw pixels. A bare array is therefore
// never taken as RGBA. Null, booleans and negative or fractional numbers end in the error.
Result<Image> image_value(const command::Call& c, const json& value, const char* name) {
    if (value.is_number_unsigned()) {
        auto rid = RURURAV_TRY(command::arg_value<command::ResourceId>(value, name)).value;
        auto held = RURURAV_TRY(resource_as<ImageResource>(c, rid, "image"));
        // The caller gets a copy, so its image does not change or vanish with the held one.
        return held->image;
    }
    if (value.is_string()) return read_image_file(value.get<std::string>());
    if (value.is_array()) {
        auto bytes = RURURAV_TRY(byte_array(value, name, kMaxEncodedImageBytes));
        return decode_image(bytes);
    }
    if (value.is_object()) return raw_image(value);
    return fail(std::string("invalid args: `") + name +
                "` must be an image id, a path, image bytes or {rgba, width, height}");
}

namespace {

// The shared end of the three creating commands. It takes a Result so that they can pass on a
// failed decode unchanged; in that case the window is not looked up and nothing is stored. On
// success the answer is the number that rgba and size expect as `rid`.
Result<json> hold_image(const command::Call& c, Result<Image> image) {
    if (!image) return fail(image.error());
    auto state = RURURAV_TRY(caller_window(c));
    auto rid =
        RURURAV_TRY(add_resource(*state, std::make_shared<ImageResource>(std::move(*image))));
    return json(rid);
}

Result<json> image_new(const command::Call& c) {
    // The call's arguments are themselves the {rgba, width, height} object.
    return hold_image(c, raw_image(c.args));
}

Result<json> image_from_bytes(const command::Call& c) {
    const auto bytes = c.args.find("bytes");
    if (bytes == c.args.end()) return fail("invalid args: `bytes` must be an array of bytes");
    auto data = RURURAV_TRY(byte_array(*bytes, "bytes", kMaxEncodedImageBytes));
    return hold_image(c, decode_image(data));
}

Result<json> image_from_path(const command::Call& c) {
    auto path = RURURAV_TRY(command::arg<std::string>(c.args, "path"));
    return hold_image(c, read_image_file(path));
}

Result<json> image_rgba(const command::Call& c) {
    auto rid = RURURAV_TRY(command::arg<command::ResourceId>(c.args, "rid")).value;
    auto held = RURURAV_TRY(resource_as<ImageResource>(c, rid, "image"));
    // The answer is an array of numbers from 0 to 255, the form raw_image accepts, so together
    // with the size it can be sent back to make an equal image.
    return json(held->image.rgba);
}

Result<json> image_size(const command::Call& c) {
    auto rid = RURURAV_TRY(command::arg<command::ResourceId>(c.args, "rid")).value;
    auto held = RURURAV_TRY(resource_as<ImageResource>(c, rid, "image"));
    return json{{"width", held->image.width}, {"height", held->image.height}};
}

}  // namespace

// The names keep the "plugin:" prefix because decide_call answers "not found" to a name without
// it. A new command also needs a grant in the context's allowed_commands before decide_call lets a
// page use it.
std::vector<command::NamedHandler> image_command_handlers() {
    using command::answer_with;
    return {
        {"plugin:image|new", answer_with(image_new)},
        {"plugin:image|from_bytes", answer_with(image_from_bytes)},
        {"plugin:image|from_path", answer_with(image_from_path)},
        {"plugin:image|rgba", answer_with(image_rgba)},
        {"plugin:image|size", answer_with(image_size)},
    };
}

}  // namespace rururav::shell
