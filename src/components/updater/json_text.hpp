#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace rururav::updater {

// Parses JSON text from outside without exceptions. The error carries the JSON reader's own
// description (position and cause), made valid UTF-8 whatever the input bytes were.
[[nodiscard]] Result<nlohmann::json> parse_json(std::string_view text);

// "invalid type: <type of value> at `<where>`, expected <expected>" (the "at" part only when
// `where` is not empty).
[[nodiscard]] std::string invalid_type_text(const nlohmann::json& value, std::string_view expected,
                                            std::string_view where);

}  // namespace rururav::updater
