#pragma once

#include <string_view>

namespace rururav::app {

// The label of the application's only window.
inline constexpr std::string_view kMainWindow = "main";

}  // namespace rururav::app
