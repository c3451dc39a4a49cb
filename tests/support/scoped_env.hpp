#pragma once

// An environment variable set (or unset) for the life of the object, then given back its old
// value (or unset again). For tests, which change the environment on their own thread only.

#include <stdlib.h>

#include <optional>
#include <string>

namespace rururav::test_support {

class ScopedEnv {
public:
    // nullopt unsets the variable.
    ScopedEnv(std::string name, const std::optional<std::string>& value) : m_name(std::move(name)) {
        if (const char* old = ::getenv(m_name.c_str())) m_old = old;
        set(value);
    }
    // nullptr unsets the variable.
    ScopedEnv(std::string name, const char* value)
        : ScopedEnv(std::move(name),
                    value ? std::optional<std::string>(value) : std::optional<std::string>()) {}
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() { set(m_old); }

    void set(const std::optional<std::string>& value) {
        if (value)
            ::setenv(m_name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
    }

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

}  // namespace rururav::test_support
