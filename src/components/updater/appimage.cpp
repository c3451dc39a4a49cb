#include "components/updater/appimage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "base/private_place.hpp"
#include "base/scope_exit.hpp"
#include "base/unique_fd.hpp"
#include "components/updater/install.hpp"
#include "lib/archive/tar_gz_reader.hpp"

namespace rururav::updater {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNewName = "next_app.AppImage";
constexpr std::string_view kExtension = ".AppImage";
constexpr std::uint8_t kGzipMagic[] = {0x1F, 0x8B, 0x08};

bool is_gzip(std::span<const std::uint8_t> package) {
    return package.size() >= std::size(kGzipMagic) &&
           std::equal(std::begin(kGzipMagic), std::end(kGzipMagic), package.begin());
}

// True when the entry's file name (its last path component) has the extension "AppImage".
bool names_an_appimage(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return name.size() > kExtension.size() && name.ends_with(kExtension);
}

Status write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t count = ::write(fd, bytes.data(), bytes.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_system(errno));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(count));
    }
    return {};
}

// Creates the file at path (never following or reusing whatever is there) with permissions
// applied after writing, so the umask does not change them.
class NewFile {
public:
    [[nodiscard]] static Result<NewFile> create(const fs::path& path) {
        UniqueFd fd(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) return fail(Error::from_system(errno));
        return NewFile(std::move(fd));
    }
    [[nodiscard]] Status write(std::span<const std::uint8_t> bytes) {
        return write_all(m_fd.get(), bytes);
    }
    // The bytes reach the disk before the file is renamed over the program: a crash or power cut
    // right after the rename leaves the whole new program, not an empty or partial file.
    [[nodiscard]] Status finish(mode_t mode) {
        if (::fchmod(m_fd.get(), mode) != 0) return fail(Error::from_system(errno));
        if (::fsync(m_fd.get()) != 0) return fail(Error::from_system(errno));
        if (::close(m_fd.release()) != 0) return fail(Error::from_system(errno));
        return {};
    }

private:
    explicit NewFile(UniqueFd fd) : m_fd(std::move(fd)) {}
    UniqueFd m_fd;
};

Status write_raw(std::span<const std::uint8_t> package, const fs::path& appimage, mode_t mode) {
    auto file = RURURAV_TRY(NewFile::create(appimage));
    if (auto written = file.write(package); !written) return written;
    return file.finish(mode);
}

// Copies the data of the first *.AppImage entry of the archive to appimage. Nothing else from the
// archive reaches the disk, and the entry's own path is only matched, never used.
Status unpack_appimage(std::span<const std::uint8_t> package, const fs::path& appimage,
                       std::uint64_t max_bytes) {
    auto reader = RURURAV_TRY(archive::TarGzReader::open(package));
    for (;;) {
        const auto entry = RURURAV_TRY(reader.next());
        if (!entry) return fail("binary for the current target not found in the archive");
        const archive::EntryInfo& info = *entry;
        if (!names_an_appimage(info.path)) continue;
        if (info.type != archive::EntryType::File) {
            return fail("the archive entry \"" + info.path +
                        "\" is a link or a directory, not an AppImage file");
        }
        const std::string too_large = "the archive entry \"" + info.path + "\" is larger than " +
                                      std::to_string(max_bytes) + " bytes";
        if (info.size && *info.size > max_bytes) return fail(too_large);

        auto file = RURURAV_TRY(NewFile::create(appimage));
        std::vector<std::uint8_t> buffer(std::size_t{1} << 16);
        std::uint64_t total = 0;
        for (;;) {
            const std::size_t count = RURURAV_TRY(reader.read_data(buffer));
            if (count == 0) break;
            total += count;
            if (total > max_bytes) return fail(too_large);
            if (auto written = file.write(std::span(buffer).first(count)); !written)
                return written;
        }
        return file.finish(static_cast<mode_t>(info.permissions & 0777U));
    }
}

}  // namespace

Status install_appimage(std::span<const std::uint8_t> package, const fs::path& appimage,
                        std::uint64_t max_unpacked_bytes, const NewFileCheck& check) {
    struct stat old{};
    if (::stat(appimage.c_str(), &old) != 0) return fail(Error::from_system(errno));

    // The new file is written in a private directory on the AppImage's file system and then
    // renamed over the AppImage in one step: its path always holds a whole program, the old one
    // or the new one, so a launch at any moment of the update starts a complete program.
    // Every place is tried in turn: one that is missing, unfit or on another file system is passed
    // over for the next, down to the AppImage's own directory.
    std::string prefix(kUpdateDirectoryPrefix);
    prefix += "appimage-";
    const auto places = detail::install_places(appimage.parent_path());
    auto made = make_private_directory(places, prefix, {.device = old.st_dev});
    if (!made) {
        return fail("no temporary directory on the AppImage's file system: " +
                    made.error().message);
    }
    const fs::path dir = made->release();
    ScopeExit remove_dir([&] {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    });
    const fs::path next = dir / kNewName;
    Status written = is_gzip(package) ? unpack_appimage(package, next, max_unpacked_bytes)
                                      : write_raw(package, next, old.st_mode & 07777);
    if (!written) return written;
    if (check) {
        if (auto checked = check(next); !checked) return checked;
    }
    if (::rename(next.c_str(), appimage.c_str()) != 0) return fail(Error::from_system(errno));
    return {};
}

}  // namespace rururav::updater
