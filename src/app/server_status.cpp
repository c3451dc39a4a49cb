#include "app/server_status.hpp"

namespace rururav::app {

std::string stopped_text(const launcher::Terminated& how) {
    if (how.signal) return "Stopped (signal " + std::to_string(*how.signal) + ")";
    if (how.code) return "Stopped (exit code " + std::to_string(*how.code) + ")";
    return "Stopped";
}

std::shared_ptr<ServerStatus> ServerStatus::create(Post post, Show show) {
    return std::shared_ptr<ServerStatus>(new ServerStatus(std::move(post), std::move(show)));
}

std::string ServerStatus::text() const {
    std::lock_guard lock(m_mutex);
    return m_text;
}

void ServerStatus::failed_to_start() {
    {
        std::lock_guard lock(m_mutex);
        change_text("Failed to start");
    }
    post_show();
}

void ServerStatus::ended(const launcher::Terminated& how) {
    bool changed = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_end) return;
        m_end = how;
        if (m_running) {
            change_text(stopped_text(how));
            changed = true;
        }
    }
    m_changed.notify_all();
    if (changed) post_show();
}

void ServerStatus::announce_running() {
    {
        std::lock_guard lock(m_mutex);
        if (m_running) return;
        m_running = true;
        change_text(m_end ? stopped_text(*m_end) : std::string("Running"));
    }
    post_show();
}

bool ServerStatus::has_ended() const {
    std::lock_guard lock(m_mutex);
    return m_end.has_value();
}

bool ServerStatus::wait_for_end(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [this] { return m_end.has_value(); });
}

void ServerStatus::change_text(std::string text) {
    m_text = text;
    m_queued.push_back(std::move(text));
}

void ServerStatus::post_show() {
    // Every change posts one showing; the first to run shows all that is queued by then, in order,
    // and the others find nothing left. The showing keeps the status alive: a launch failure's
    // text is shown after the setup action, which alone held it, has returned.
    m_post([self = shared_from_this()] { self->show_queued(); });
}

void ServerStatus::show_queued() {
    std::deque<std::string> texts;
    {
        std::lock_guard lock(m_mutex);
        texts.swap(m_queued);
    }
    for (const auto& text : texts) m_show(text);
}

}  // namespace rururav::app
