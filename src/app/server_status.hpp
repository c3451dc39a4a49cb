#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "components/launcher/launcher.hpp"

namespace rururav::app {

// "Stopped (exit code 3)", "Stopped (signal 9)", or "Stopped" when neither is known.
[[nodiscard]] std::string stopped_text(const launcher::Terminated& how);

// The tray's status line: what the program knows of its own bridge-server and the one text that
// says it, "Starting..." until the server is running ("Running"), could not be started or never
// answered ("Failed to start"), or ended after it was running ("Stopped (...)").
//
// Told by the setup action (the launch failed), by the output-log task (the server ended, on the
// launcher's Terminated event) and by the readiness thread (the dashboard is shown, or the server
// never answered); asked by the tray for its first text and by the readiness thread, which counts
// an answer on the bridge port as ready only while the server is alive.
//
// Any thread. Each change of text is queued under the lock, in the order of the facts, and shown
// by `show` on the thread `post` runs its functions on (the main thread), in that order; the lock
// is never held while a function is posted or a text is shown, so no thread waits for the main
// thread while it holds the lock.
class ServerStatus : public std::enable_shared_from_this<ServerStatus> {
public:
    // Runs a function later on the thread that shows the texts (the main thread), one after
    // another in the order posted.
    using Post = std::function<void(std::function<void()>)>;
    // Shows one text in the status line, on that thread.
    using Show = std::function<void(const std::string& text)>;

    [[nodiscard]] static std::shared_ptr<ServerStatus> create(Post post, Show show);

    // The text the status line says (or is about to say) now.
    [[nodiscard]] std::string text() const;

    // The server could not be started, or has not answered as ours: "Failed to start".
    void failed_to_start();

    // The server has ended. Once "Running" was announced the status says how it ended; before,
    // the readiness thread decides. Only the first call counts.
    void ended(const launcher::Terminated& how);

    // The dashboard is shown: "Running", or how the server ended if it has ended since it
    // answered. Only the first call counts.
    void announce_running();

    [[nodiscard]] bool has_ended() const;

    // Waits up to `timeout` for the end; true as soon as the server has ended.
    [[nodiscard]] bool wait_for_end(std::chrono::milliseconds timeout) const;

private:
    ServerStatus(Post post, Show show) : m_post(std::move(post)), m_show(std::move(show)) {}

    // Under the lock: the new text, queued to be shown.
    void change_text(std::string text);
    // Without the lock: asks the showing thread to show what is queued.
    void post_show();
    // On the showing thread: shows every queued text, in order, without the lock.
    void show_queued();

    Post m_post;
    Show m_show;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::string m_text = "Starting...";
    std::deque<std::string> m_queued;
    std::optional<launcher::Terminated> m_end;
    bool m_running = false;
};

}  // namespace rururav::app
