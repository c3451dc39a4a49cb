// Update archives: the in-memory tar.gz reader over any bytes, then the AppImage installation of
// the same bytes over an AppImage in a private temporary directory. Whatever the archive holds
// (../ names, links, absolute paths, bombs), only the AppImage's own path may change, the old file
// must come back on failure, and no temporary file may be left.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "components/updater/appimage.hpp"
#include "fuzz_support.hpp"
#include "lib/archive/tar_gz_reader.hpp"

using rururav::fuzz::require;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxUnpacked = std::uint64_t{1} << 20;
// Bounds the reader pass over highly compressed input.
constexpr std::uint64_t kMaxReadTotal = std::uint64_t{8} << 20;
constexpr std::string_view kOldContent = "old AppImage\n";

fs::path g_root;      // private directory of this process
fs::path g_apps;      // holds only the AppImage
fs::path g_appimage;
fs::path g_tmp;       // TMPDIR for the installation's own private directory

void remove_root() {
    std::error_code ignored;
    fs::remove_all(g_root, ignored);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    return names;
}

void put_old_appimage() {
    std::error_code ignored;
    fs::remove_all(g_apps, ignored);
    fs::create_directory(g_apps);
    std::ofstream(g_appimage, std::ios::binary) << kOldContent;
    fs::permissions(g_appimage, fs::perms(0755));
}

bool names_an_appimage(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return name.size() > 9 && name.ends_with(".AppImage");
}

// The data of the first entry named *.AppImage when it is a file within the limit: what a
// successful installation must have written.
std::optional<std::string> expected_appimage(std::span<const std::uint8_t> package) {
    auto reader = rururav::archive::TarGzReader::open(package);
    if (!reader) return std::nullopt;
    std::uint64_t total = 0;
    std::vector<std::uint8_t> buffer(std::size_t{1} << 16);
    for (;;) {
        auto entry = reader->next();
        if (!entry || !*entry) return std::nullopt;
        const bool wanted = names_an_appimage((*entry)->path);
        if (wanted && (*entry)->type != rururav::archive::EntryType::File) return std::nullopt;
        std::string content;
        for (;;) {
            auto count = reader->read_data(buffer);
            if (!count) return std::nullopt;
            if (*count == 0) break;
            require(*count <= buffer.size(), "a read fits the buffer");
            total += *count;
            if (total > kMaxReadTotal) return std::nullopt;
            if (wanted) content.append(buffer.begin(), buffer.begin() + static_cast<long>(*count));
            if (wanted && content.size() > kMaxUnpacked) return std::nullopt;
        }
        if (wanted) return content;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string dir = (fs::temp_directory_path() / "fuzz-tar-gz-XXXXXX").string();
    require(::mkdtemp(dir.data()) != nullptr, "a temporary directory");
    g_root = dir;
    g_apps = g_root / "apps";
    g_appimage = g_apps / "Rururav_Bridge.AppImage";
    g_tmp = g_root / "tmp";
    fs::create_directory(g_tmp);
    // The installation keeps the old AppImage under TMPDIR when it shares the file system.
    ::setenv("TMPDIR", g_tmp.c_str(), 1);
    std::atexit(remove_root);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> package(data, size);
    const std::optional<std::string> expected = expected_appimage(package);

    put_old_appimage();
    const auto installed = rururav::updater::install_appimage(package, g_appimage, kMaxUnpacked);

    const auto names = names_in(g_root);
    require(names.size() == 2, "nothing is written beside the AppImage's directory");
    require(names_in(g_tmp).empty(), "the private directory is removed");
    require(names_in(g_apps) == std::vector<std::string>{g_appimage.filename()},
            "only the AppImage's own path is written");
    require(fs::is_regular_file(fs::symlink_status(g_appimage)), "the AppImage is a plain file");

    const std::string content = read_file(g_appimage);
    const bool gzip = size >= 3 && data[0] == 0x1F && data[1] == 0x8B && data[2] == 0x08;
    if (!installed) {
        require(content == kOldContent, "a failed installation puts the old AppImage back");
        // The archive's AppImage fits the limit but was not installed: only a disk failure may
        // explain that, and there is none here.
        require(!gzip || !expected, "an archive with a usable AppImage installs");
        return 0;
    }
    if (gzip) {
        require(expected.has_value(), "an archive installs only with a usable AppImage");
        require(content == *expected, "the installed AppImage is the archive's entry");
    } else {
        require(content == rururav::fuzz::as_text(data, size), "a plain AppImage is written as is");
        require((fs::status(g_appimage).permissions() & fs::perms::all) == fs::perms(0755),
                "a plain AppImage keeps the old permission bits");
    }
    return 0;
}
