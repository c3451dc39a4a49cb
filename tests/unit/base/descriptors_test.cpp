#include "base/descriptors.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <functional>

namespace rururav {
namespace {

// Runs `body` in a forked child with descriptors 3 and up open (and, above them, one at a high
// number); the child's exit status is the number of descriptors from `first` up that are still
// open (Close) or still inherited across exec (CloseOnExec), plus 100 when one below `first`
// was touched.
int open_left_after(const std::function<int(int, DescriptorsFrom)>& body, int first,
                    DescriptorsFrom what) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::array<int, 6> fds{};
        for (auto& fd : fds) fd = ::open("/dev/null", O_RDONLY);  // inheritable
        const int high = ::fcntl(fds[0], F_DUPFD, 900);
        if (body(first, what) != 0) ::_exit(99);
        int left = 0;
        for (int fd : {fds[0], fds[1], fds[2], fds[3], fds[4], fds[5], high}) {
            const int flags = ::fcntl(fd, F_GETFD);
            const bool live = what == DescriptorsFrom::Close ? flags >= 0
                                                             : flags >= 0 && !(flags & FD_CLOEXEC);
            if (fd >= first && live) ++left;
            if (fd < first && (flags < 0 || (flags & FD_CLOEXEC))) left += 100;
        }
        ::_exit(left);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Both ways, the system call and the descriptor-by-descriptor one of kernels that lack it, leave
// nothing from the first number up and touch nothing below it.
TEST(Descriptors, FromANumberUpAllAreClosedOrMarkedAndNoneBelow) {
    using Way = std::function<int(int, DescriptorsFrom)>;
    for (const auto& way : {Way(descriptors_from), Way(descriptors_from_one_by_one)}) {
        for (const auto what : {DescriptorsFrom::Close, DescriptorsFrom::CloseOnExec}) {
            EXPECT_EQ(open_left_after(way, 6, what), 0);
        }
    }
}

}  // namespace
}  // namespace rururav
