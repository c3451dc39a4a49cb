#pragma once

// What the command channel (in the shell) and the components that bring commands of their own
// share: a handler gets the call's arguments and the small part of the shell it may use, and
// answers exactly once through its reply. Handlers run on the main thread. Header only, so that
// components can name it without depending on the shell.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace rururav::command {

using Json = nlohmann::json;
// Answers one call; called exactly once, on the main thread.
using Reply = std::function<void(Result<Json>)>;

// An object that the calling page holds by a numeric id until it closes it or another page is
// shown in its window.
struct PageObject {
    virtual ~PageObject() = default;
};

// The shell as a component's handler sees it, bound to the window whose page made the call. A
// handler that answers later may keep it; it holds only a weak reference to the application.
// Main thread, except the work given to on_worker.
class Host {
public:
    virtual ~Host() = default;
    // Adds object to the calling page's table and returns its id. Fails with "window not found:
    // <label>" once the window is gone, or when the page holds too many objects.
    [[nodiscard]] virtual Result<std::uint32_t> hold(std::shared_ptr<PageObject> object) = 0;
    // The calling page's object with that id, or null (also when the window is gone).
    [[nodiscard]] virtual std::shared_ptr<PageObject> find(std::uint32_t id) = 0;
    // Runs work on the task run time, then finish with its outcome on the main thread, and
    // answers through reply with what finish returns. An exception from either is answered as
    // "the command failed: <what>".
    virtual void on_worker(std::function<Result<Json>()> work,
                           std::function<Result<Json>(Result<Json>)> finish, Reply reply) = 0;
};

// One call that passed the grant check.
struct Call {
    Json args;
    std::shared_ptr<Host> host;
};

using Handler = std::function<void(const Call& call, Reply reply)>;

struct NamedHandler {
    std::string name;  // the full command name, e.g. "plugin:opener|open_url"
    Handler handler;
};

// A handler that answers at once with what fn returns.
template <typename Fn>
[[nodiscard]] Handler answer_with(Fn fn) {
    return [fn = std::move(fn)](const Call& call, const Reply& reply) { reply(fn(call)); };
}

// --- the typed reader of arguments -----------------------------------------------------------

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

}  // namespace rururav::command
