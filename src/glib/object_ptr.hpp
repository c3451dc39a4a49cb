#pragma once

// Header-only owners of GLib handles, usable by code built without the glib library (the web
// engine's extension). Move-only unless the handle is reference-counted.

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
    // Hands our reference to the caller (for a call that takes ownership).
    [[nodiscard]] T* release() noexcept { return std::exchange(m_object, nullptr); }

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

struct VariantDeleter {
    void operator()(GVariant* v) const noexcept { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

struct BytesDeleter {
    void operator()(GBytes* b) const noexcept { g_bytes_unref(b); }
};
using BytesPtr = std::unique_ptr<GBytes, BytesDeleter>;

struct MainContextDeleter {
    void operator()(GMainContext* c) const noexcept { g_main_context_unref(c); }
};
using MainContextPtr = std::unique_ptr<GMainContext, MainContextDeleter>;

// Collects a GError from a call of the `GError**` kind:
//     glib::ErrorOut error;
//     if (!g_file_get_contents(path, &data, &size, error.out()))
//         return fail(glib::to_error(error.get()));          // glib/error.hpp
class ErrorOut {
public:
    ErrorOut() = default;
    ErrorOut(const ErrorOut&) = delete;
    ErrorOut& operator=(const ErrorOut&) = delete;
    ~ErrorOut() {
        if (m_error) g_error_free(m_error);
    }
    // The place for the callee to put its error; a GError left from an earlier call is freed.
    [[nodiscard]] GError** out() noexcept {
        if (m_error) g_clear_error(&m_error);
        return &m_error;
    }
    [[nodiscard]] const GError* get() const noexcept { return m_error; }
    explicit operator bool() const noexcept { return m_error != nullptr; }

private:
    GError* m_error = nullptr;
};

}  // namespace rururav::glib
