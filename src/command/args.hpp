#pragma once

// The typed reader of a call's arguments: each argument read as the type a handler wants, or the
// refusal "invalid args: `<name>` must be <what the type is>".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace rururav::command {

using Json = nlohmann::json;

// A resource id: a whole number from 1 to 2^32 - 1.
struct ResourceId {
    std::uint32_t value = 0;
};

template <typename T>
struct ArgType;

template <>
struct ArgType<std::string> {
    static constexpr const char* kExpected = "a string";
    static std::optional<std::string> read(const Json& value) {
        if (!value.is_string()) return std::nullopt;
        return value.get<std::string>();
    }
};

template <>
struct ArgType<bool> {
    static constexpr const char* kExpected = "true or false";
    static std::optional<bool> read(const Json& value) {
        if (!value.is_boolean()) return std::nullopt;
        return value.get<bool>();
    }
};

template <>
struct ArgType<std::vector<std::string>> {
    static constexpr const char* kExpected = "an array of strings";
    static std::optional<std::vector<std::string>> read(const Json& value) {
        if (!value.is_array()) return std::nullopt;
        std::vector<std::string> out;
        for (const auto& item : value) {
            if (!item.is_string()) return std::nullopt;
            out.push_back(item.get<std::string>());
        }
        return out;
    }
};

template <>
struct ArgType<ResourceId> {
    static constexpr const char* kExpected = "a resource id";
    static std::optional<ResourceId> read(const Json& value) {
        if (!value.is_number_unsigned() || value.get<std::uint64_t>() == 0 ||
            value.get<std::uint64_t>() > UINT32_MAX)
            return std::nullopt;
        return ResourceId{static_cast<std::uint32_t>(value.get<std::uint64_t>())};
    }
};

// value read as T; fails with "invalid args: `<name>` must be <what T is>".
template <typename T>
[[nodiscard]] Result<T> arg_value(const Json& value, const char* name) {
    if (auto read = ArgType<T>::read(value)) return std::move(*read);
    return fail(std::string("invalid args: `") + name + "` must be " + ArgType<T>::kExpected);
}

// The argument called name, read as T; missing or of another type, it fails as arg_value does.
template <typename T>
[[nodiscard]] Result<T> arg(const Json& args, const char* name) {
    const auto it = args.find(name);
    if (it == args.end()) return arg_value<T>(Json(), name);
    return arg_value<T>(*it, name);
}

// The argument called name when it is there and of type T; otherwise nothing.
template <typename T>
[[nodiscard]] std::optional<T> optional_arg(const Json& args, const char* name) {
    const auto it = args.find(name);
    if (it == args.end()) return std::nullopt;
    return ArgType<T>::read(*it);
}

// Whether the argument called name is given at all (present and not null), whatever its type:
// for arguments whose mere presence asks for something a command refuses.
[[nodiscard]] inline bool given(const Json& args, const char* name) {
    const auto it = args.find(name);
    return it != args.end() && !it->is_null();
}

}  // namespace rururav::command
