/*
 * Makes sure a config file exists at a path and reports whether it was created, was already there
 * or does not parse as JSON. ensure_config() tries to open it first; only when it is missing does
 * create() write the default text to a temporary file and publish that under the final name with a
 * hard link. A file that does not parse is left as it is and reported as a state, while failed
 * system calls come back as errors.
 */
#include "config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/scope_exit.hpp"
#include "base/unique_fd.hpp"

namespace rururav::demo {

namespace {

Result<std::string> read_all(int fd, const std::string& path) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return text;
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno("cannot read " + path, errno));
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// A write may take only part of the data, so the view shrinks by what was written until it is
// empty.
Status write_all(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno("cannot write " + path, errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<ConfigState> check_existing(int fd, const std::string& path) {
    auto text = read_all(fd, path);
    if (!text) return fail(text.error());
    // With exceptions off, bad syntax yields a discarded value. Only syntax is checked: an empty
    // file is Invalid, but a bare [] counts as Existing.
    const auto parsed = nlohmann::json::parse(*text, nullptr, false);
    return parsed.is_discarded() ? ConfigState::Invalid : ConfigState::Existing;
}

Result<ConfigState> create(const std::string& path, const std::string& mode, unsigned port) {
    // The temporary file sits in the target's directory because a hard link cannot cross file
    // systems.
    std::string pattern = path + ".XXXXXX";
    // mkostemp replaces the X characters in place, so it needs a writable, null-terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd) return fail(Error::from_errno("cannot create " + path, errno));
    const std::string temp(name.data());
    // Runs on every return from here on. After a successful link it drops only the temporary name;
    // the file lives on under path.
    ScopeExit remove_temp([&] { ::unlink(temp.c_str()); });

    if (auto written = write_all(fd.get(), default_config_text(mode, port), temp); !written) {
        return fail(written.error());
    }
    // mkostemp makes the file 0600; a config holds no secrets, so give it the usual mode.
    (void)::fchmod(fd.get(), 0644);
    // Flushed before the link, so the final name is not given to contents that failed to reach the
    // disk.
    if (::fsync(fd.get()) != 0) return fail(Error::from_errno("cannot write " + temp, errno));
    // Unlike rename, link fails with EEXIST rather than replacing a file that appeared since
    // ensure_config() looked.
    if (::link(temp.c_str(), path.c_str()) != 0) {
        if (errno != EEXIST) return fail(Error::from_errno("cannot create " + path, errno));
        // Another writer was faster: use its file.
        UniqueFd existing(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!existing) return fail(Error::from_errno("cannot open " + path, errno));
        return check_existing(existing.get(), path);
    }
    return ConfigState::Created;
}

}  // namespace

const char* to_string(ConfigState state) noexcept {
    switch (state) {
        case ConfigState::Created:
            return "created";
        case ConfigState::Existing:
            return "existing";
        case ConfigState::Invalid:
            return "invalid";
    }
    return "unknown";
}

std::string default_config_text(const std::string& mode, unsigned port) {
    const nlohmann::json config = {
        {"version", 1},
        {"server", {{"mode", mode}, {"port", port}}},
        {"printers", nlohmann::json::array()},
    };
    // Invalid UTF-8 in mode is replaced with U+FFFD; the default handler would throw.
    return config.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Result<ConfigState> ensure_config(const std::string& path, const std::string& mode, unsigned port) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd) return check_existing(fd.get(), path);
    // Only a missing file leads to creation; one that exists but cannot be opened, as with EACCES,
    // is an error.
    if (errno != ENOENT) return fail(Error::from_errno("cannot open " + path, errno));
    return create(path, mode, port);
}

}  // namespace rururav::demo
