#pragma once

// Header-only, so that code built without the glib library (the web engine's extension) can use it.

#include <glib.h>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace rururav::glib {

// The GError's own text, or fallback when the call gave no error object.
[[nodiscard]] inline Error to_error(const GError* error,
                                    std::string_view fallback = "unknown error") {
    return Error(error != nullptr ? std::string(error->message) : std::string(fallback));
}

// "<what>: <the GError's text>", like Error::from_errno.
[[nodiscard]] inline Error to_error(std::string_view what, const GError* error) {
    return Error(std::string(what) + ": " + to_error(error).message);
}

}  // namespace rururav::glib
