#pragma once

#include <utility>

namespace rururav {

// Runs a callable when the scope ends, unless released.
template <typename F>
class ScopeExit {
public:
    explicit ScopeExit(F fn) : m_fn(std::move(fn)) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit() {
        if (m_active) m_fn();
    }
    void release() noexcept { m_active = false; }

private:
    F m_fn;
    bool m_active = true;
};

}  // namespace rururav
