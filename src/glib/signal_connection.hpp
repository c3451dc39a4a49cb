#pragma once

#include <glib-object.h>

#include <utility>

namespace rururav::glib {

// Owner of one signal handler: the destructor (or disconnect) disconnects it, so the handler
// never runs after the owner is gone. It holds only a weak reference to the instance: an instance
// that has gone took its handlers with it. Used on the thread that emits the signal.
class SignalConnection {
public:
    SignalConnection() noexcept { g_weak_ref_init(&m_instance, nullptr); }
    // Takes the handler `handler` of `instance` (as g_signal_connect returned it).
    SignalConnection(gpointer instance, gulong handler) noexcept : m_handler(handler) {
        g_weak_ref_init(&m_instance, handler != 0 ? instance : nullptr);
    }
    static SignalConnection connect(gpointer instance, const char* signal, GCallback callback,
                                    gpointer data) noexcept {
        return {instance, g_signal_connect(instance, signal, callback, data)};
    }
    SignalConnection(const SignalConnection&) = delete;
    SignalConnection& operator=(const SignalConnection&) = delete;
    SignalConnection(SignalConnection&& other) noexcept {
        g_weak_ref_init(&m_instance, nullptr);
        take(other);
    }
    SignalConnection& operator=(SignalConnection&& other) noexcept {
        if (this != &other) {
            disconnect();
            take(other);
        }
        return *this;
    }
    ~SignalConnection() {
        disconnect();
        g_weak_ref_clear(&m_instance);
    }

    void disconnect() noexcept {
        const gulong handler = std::exchange(m_handler, 0);
        gpointer instance = g_weak_ref_get(&m_instance);
        g_weak_ref_set(&m_instance, nullptr);
        if (!instance) return;
        if (handler != 0 && g_signal_handler_is_connected(instance, handler))
            g_signal_handler_disconnect(instance, handler);
        g_object_unref(instance);
    }
    [[nodiscard]] gulong id() const noexcept { return m_handler; }
    explicit operator bool() const noexcept { return m_handler != 0; }

private:
    void take(SignalConnection& other) noexcept {
        gpointer instance = g_weak_ref_get(&other.m_instance);
        g_weak_ref_set(&other.m_instance, nullptr);
        g_weak_ref_set(&m_instance, instance);
        if (instance) g_object_unref(instance);
        m_handler = std::exchange(other.m_handler, 0);
    }

    GWeakRef m_instance;
    gulong m_handler = 0;
};

}  // namespace rururav::glib
