#include "base/descriptors.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace rururav {

namespace {
// The call and its flag as the kernel numbers them (the same on every architecture), for C
// libraries whose headers predate them.
constexpr long kCloseRange = 436;
constexpr unsigned kCloseRangeCloexec = 1U << 2;
}  // namespace

int descriptors_from_one_by_one(int first, DescriptorsFrom what) noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return errno;
    // A descriptor is below the hard limit: the soft one may have been lowered after it was open.
    const rlim_t end = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > (1U << 20)
                           ? (1U << 20)
                           : limit.rlim_max;
    for (rlim_t fd = static_cast<rlim_t>(first); fd < end; ++fd) {
        const int descriptor = static_cast<int>(fd);
        if (what == DescriptorsFrom::Close) {
            (void)::close(descriptor);
            continue;
        }
        const int flags = ::fcntl(descriptor, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
            (void)::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
        }
    }
    return 0;
}

int descriptors_from(int first, DescriptorsFrom what) noexcept {
    // Called through syscall(): the C library's wrapper is younger than some systems this runs on.
    const unsigned flags = what == DescriptorsFrom::CloseOnExec ? kCloseRangeCloexec : 0U;
    if (::syscall(kCloseRange, static_cast<unsigned>(first), ~0U, flags) == 0) return 0;
    if (errno != ENOSYS && errno != EINVAL) return errno;
    return descriptors_from_one_by_one(first, what);
}

}  // namespace rururav
