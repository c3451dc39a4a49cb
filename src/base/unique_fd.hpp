/*
 * Closes a POSIX file descriptor when its owner is destroyed, with -1 in the one field marking an
 * owner that holds nothing.
 */
#pragma once

#include <unistd.h>

#include <utility>

namespace rururav {

// Move-only owner of a file descriptor; closes it on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const noexcept { return m_fd; }
    [[nodiscard]] bool valid() const noexcept { return m_fd >= 0; }
    explicit operator bool() const noexcept { return valid(); }
    // The caller must close the returned descriptor; the destructor then finds -1 and does
    // nothing.
    [[nodiscard]] int release() noexcept { return std::exchange(m_fd, -1); }
    // The old descriptor is closed first, so fd must not be the one already held.
    void reset(int fd = -1) noexcept {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

}  // namespace rururav
