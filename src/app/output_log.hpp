#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/channel.hpp"
#include "components/launcher/launcher.hpp"

namespace rururav::app {

// The body of one log line before trimming: the line as UTF-8 (invalid sequences as U+FFFD),
// "[stderr] " + line, "[error] " + message, or "[terminated] code=Some(0) signal=None".
[[nodiscard]] std::string log_body(const launcher::OutputEvent& event);

// The UTC time of day as HH:MM:SS; "00:00:00" for a time before the Unix epoch.
[[nodiscard]] std::string log_timestamp(std::chrono::system_clock::time_point now);

// Timestamp, one space, the body trimmed of Unicode white space, "\n".
[[nodiscard]] std::string log_line(std::chrono::system_clock::time_point now,
                                   const launcher::OutputEvent& event);

// As log_line, appended to out (the task reuses one buffer, so a line costs no allocation).
void append_log_line(std::string& out, std::chrono::system_clock::time_point now,
                     const launcher::OutputEvent& event);

// Called with the server's Terminated event, once its line has been written.
using OnServerEnd = std::function<void(const launcher::Terminated&)>;

// Appends one line per event to the file at log_path (opened once without blocking, created with
// mode 0666 before the umask, never truncated; one write per line, each line in the file whole or
// not at all). Only a regular file is written: with anything else there, or no file at all, and
// after a failed write, the events are still consumed so the server is never held up by the log.
// Returns when the channel is closed and drained. Blocks: runs on a worker of the task run time.
void run_output_log(std::string log_path,
                    std::shared_ptr<Channel<launcher::OutputEvent>> events,
                    OnServerEnd on_end = {});

// Turns true once the output-log task has handled its last event (the server's termination line
// is then in the file). Any thread.
class OutputLogDone {
public:
    void set();
    // True when the task ended within the time.
    [[nodiscard]] bool wait_for(std::chrono::milliseconds timeout);

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
};

// Runs run_output_log on the task run time. Nobody has to wait for it; the result tells when it
// has ended. on_end is called once the task has ended (after the result turns true), so a thread
// waiting for the task is never waited on by whoever reacts to the server's end.
std::shared_ptr<OutputLogDone> start_output_log(
    std::string log_path, std::shared_ptr<Channel<launcher::OutputEvent>> events,
    OnServerEnd on_end = {});

}  // namespace rururav::app
