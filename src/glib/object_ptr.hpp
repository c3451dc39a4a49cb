#pragma once

#include <glib-object.h>

#include <memory>
#include <utility>

namespace rururav::glib {

// Owner of one reference to a GObject. Three ways in: adopt (transfer full), adopt_sink (a floating
// object that we keep), retain (transfer none: take a reference of our own).
template <typename T>
class ObjectPtr {
public:
    ObjectPtr() = default;
    static ObjectPtr adopt(T* object) noexcept { return ObjectPtr(object); }
    static ObjectPtr adopt_sink(T* object) noexcept {
        if (object) g_object_ref_sink(object);
        return ObjectPtr(object);
    }
    static ObjectPtr retain(T* object) noexcept {
        if (object) g_object_ref(object);
        return ObjectPtr(object);
    }
    ObjectPtr(const ObjectPtr& other) noexcept : m_object(other.m_object) {
        if (m_object) g_object_ref(m_object);
    }
    ObjectPtr(ObjectPtr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    ObjectPtr& operator=(ObjectPtr other) noexcept {
        std::swap(m_object, other.m_object);
        return *this;
    }
    ~ObjectPtr() {
        if (m_object) g_object_unref(m_object);
    }
    [[nodiscard]] T* get() const noexcept { return m_object; }
    explicit operator bool() const noexcept { return m_object != nullptr; }
    void reset() noexcept { ObjectPtr().swap_with(*this); }

private:
    explicit ObjectPtr(T* object) noexcept : m_object(object) {}
    void swap_with(ObjectPtr& other) noexcept { std::swap(m_object, other.m_object); }
    T* m_object = nullptr;
};

struct GFreeDeleter {
    void operator()(void* p) const noexcept { g_free(p); }
};
using CharPtr = std::unique_ptr<char, GFreeDeleter>;

struct ErrorDeleter {
    void operator()(GError* e) const noexcept { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

}  // namespace rururav::glib
