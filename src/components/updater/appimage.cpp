#include "components/updater/appimage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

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
    [[nodiscard]] Status finish(mode_t mode) {
        if (::fchmod(m_fd.get(), mode) != 0) return fail(Error::from_system(errno));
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
    std::optional<fs::path> dir;
    for (const auto& place : detail::install_places(appimage.parent_path())) {
        auto made = RURURAV_TRY(detail::make_unique_dir(place, "appimage"));
        struct stat where{};
        if (::stat(made.c_str(), &where) != 0) {
            const int error = errno;
            std::error_code ignored;
            fs::remove_all(made, ignored);
            return fail(Error::from_system(error));
        }
        if (where.st_dev == old.st_dev) {
            dir = std::move(made);
            break;
        }
        std::error_code ignored;
        fs::remove_all(made, ignored);
    }
    if (!dir) return fail("temp directory is not on the same mount point as the AppImage");

    ScopeExit remove_dir([&] {
        std::error_code ignored;
        fs::remove_all(*dir, ignored);
    });
    if (::chmod(dir->c_str(), 0700) != 0) return fail(Error::from_system(errno));
    const fs::path next = *dir / kNewName;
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
