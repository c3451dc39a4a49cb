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

namespace detail {
template <typename T>
T take_value(Result<T>&& result) {
    return std::move(*result);
}
inline void take_value(Status&&) {}
}  // namespace detail

}  // namespace rururav

// RURURAV_TRY(expr): expr is a Result. On failure the enclosing function returns fail(error);
// otherwise the expression yields the value (nothing for a Status). The enclosing function must
// return a Result of any type. A statement expression, which gcc and clang both offer.
#define RURURAV_TRY(expr)                                                     \
    __extension__({                                                           \
        auto rururav_try_result_ = (expr);                                    \
        if (!rururav_try_result_)                                             \
            return ::rururav::fail(std::move(rururav_try_result_).error());   \
        ::rururav::detail::take_value(std::move(rururav_try_result_));        \
    })
