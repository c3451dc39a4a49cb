#pragma once

#include <glib.h>

#include <functional>
#include <utility>

namespace rururav::glib {

// Owner of one GSource attached to a main context: the destructor (or reset) removes it, so its
// callback never runs after the owner is gone. It keeps a reference to the source, so a source
// that has already ended on its own (its callback returned G_SOURCE_REMOVE) is simply let go.
// Used on the thread that runs the source's context.
class SourceId {
public:
    SourceId() = default;
    // Takes the source that `id` names on the default main context (the id of g_idle_add,
    // g_timeout_add and the like).
    static SourceId adopt(guint id) noexcept {
        SourceId owner;
        if (id != 0) {
            owner.m_source = g_main_context_find_source_by_id(nullptr, id);
            if (owner.m_source) g_source_ref(owner.m_source);
        }
        return owner;
    }
    // Takes a reference to an attached source (transfer full).
    static SourceId adopt_source(GSource* source) noexcept {
        SourceId owner;
        owner.m_source = source;
        return owner;
    }
    SourceId(const SourceId&) = delete;
    SourceId& operator=(const SourceId&) = delete;
    SourceId(SourceId&& other) noexcept : m_source(std::exchange(other.m_source, nullptr)) {}
    SourceId& operator=(SourceId&& other) noexcept {
        if (this != &other) {
            reset();
            m_source = std::exchange(other.m_source, nullptr);
        }
        return *this;
    }
    ~SourceId() { reset(); }

    // Removes the source (also allowed from inside its own callback).
    void reset() noexcept {
        if (GSource* source = std::exchange(m_source, nullptr)) {
            g_source_destroy(source);
            g_source_unref(source);
        }
    }
    // Lets the source go on by itself: it stays attached, its closure is still freed by its own
    // destroy-notify, and this owner no longer removes it (for a one-shot timer that nothing
    // cancels).
    void detach() noexcept {
        if (GSource* source = std::exchange(m_source, nullptr)) g_source_unref(source);
    }
    // Whether a source is held that has not ended.
    [[nodiscard]] bool active() const noexcept {
        return m_source != nullptr && !g_source_is_destroyed(m_source);
    }
    explicit operator bool() const noexcept { return active(); }

private:
    GSource* m_source = nullptr;
};

// A callback source on the default main context whose closure is freed by the source's
// destroy-notify, whether it ran or not. The callback returns whether to run again.
[[nodiscard]] SourceId add_idle(std::function<bool()> fn, int priority = G_PRIORITY_DEFAULT_IDLE);
[[nodiscard]] SourceId add_timeout(guint milliseconds, std::function<bool()> fn);
[[nodiscard]] SourceId add_timeout_seconds(guint seconds, std::function<bool()> fn);

}  // namespace rururav::glib
