#include "base/stderr_line.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace rururav {

void stderr_line(std::string_view tag, std::string_view text) noexcept {
    try {
        std::string line;
        line.reserve(tag.size() + 1 + text.size() + 1);
        if (!tag.empty()) {
            line.append(tag);
            line.push_back(' ');
        }
        line.append(text);
        line.push_back('\n');
        // What the C library's stream still holds goes first, so the order of lines stays the
        // order they were written in.
        std::fflush(stderr);
        std::string_view rest(line);
        while (!rest.empty()) {
            const ssize_t count = ::write(STDERR_FILENO, rest.data(), rest.size());
            if (count < 0) {
                if (errno == EINTR) continue;
                return;
            }
            rest.remove_prefix(static_cast<std::size_t>(count));
        }
    } catch (...) {
        // No memory for the line: nothing can be said.
    }
}

}  // namespace rururav
