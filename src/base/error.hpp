#pragma once

#include <expected>
#include <string>
#include <utility>

namespace rururav {

// An error that carries the text shown to the user (or printed after a prefix) and, where the
// failure came from the system, the errno value.
struct Error {
    std::string message;
    int code = 0;

    Error() = default;
    explicit Error(std::string text, int errno_value = 0)
        : message(std::move(text)), code(errno_value) {}

    // "<what>: <strerror(errno_value)>"
    [[nodiscard]] static Error from_errno(std::string_view what, int errno_value);
    // The system's own text for errno_value, as the file system or process start-up reports it.
    [[nodiscard]] static Error from_system(int errno_value);
};

template <typename T>
using Result = std::expected<T, Error>;

using Status = Result<void>;

[[nodiscard]] inline std::unexpected<Error> fail(std::string text, int errno_value = 0) {
    return std::unexpected(Error(std::move(text), errno_value));
}

[[nodiscard]] inline std::unexpected<Error> fail(Error error) {
    return std::unexpected(std::move(error));
}

}  // namespace rururav
