#include "base/error.hpp"

#include <cstring>
#include <string>

namespace rururav {

namespace {
std::string strerror_text(int errno_value) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in buffer.
    const char* text = strerror_r(errno_value, buffer, sizeof buffer);
    return text;
}
}  // namespace

Error Error::from_errno(std::string_view what, int errno_value) {
    std::string text(what);
    text += ": ";
    text += strerror_text(errno_value);
    return Error(std::move(text), errno_value);
}

Error Error::from_system(int errno_value) {
    return Error(strerror_text(errno_value) + " (os error " + std::to_string(errno_value) + ")",
                 errno_value);
}

}  // namespace rururav
