/*
 * Keeps the first reported end of the server and whether "Running" was announced under one mutex,
 * so the status item ends with the right text whichever comes first.
 */
#include "app/server_life.hpp"

namespace rururav::app {

std::string stopped_text(const launcher::Terminated& how) {
    // The signal is tested first, so a value that carries both a signal and an exit code reads as
    // the signal.
    if (how.signal) return "Stopped (signal " + std::to_string(*how.signal) + ")";
    if (how.code) return "Stopped (exit code " + std::to_string(*how.code) + ")";
    return "Stopped";
}

void ServerLife::ended(const launcher::Terminated& how) {
    {
        std::lock_guard lock(m_mutex);
        if (m_end) return;
        m_end = how;
        // An end before the announcement is only stored; announce_running() then shows it in place
        // of "Running".
        if (m_running) set_status(stopped_text(how));
    }
    m_changed.notify_all();
}

bool ServerLife::has_ended() const {
    std::lock_guard lock(m_mutex);
    return m_end.has_value();
}

bool ServerLife::wait_for_end(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [this] { return m_end.has_value(); });
}

void ServerLife::announce_running() {
    std::lock_guard lock(m_mutex);
    if (m_running) return;
    m_running = true;
    set_status(m_end ? stopped_text(*m_end) : std::string("Running"));
}

void ServerLife::set_status(const std::string& text) {
    // A status change that fails is dropped, as every status change is.
    if (m_status) (void)m_status->set_text(text);
}

}  // namespace rururav::app
