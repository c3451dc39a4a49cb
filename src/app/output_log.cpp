#include "app/output_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/task_runtime.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"

namespace rururav::app {

namespace {

std::string optional_number(const std::optional<int>& value) {
    return value ? "Some(" + std::to_string(*value) + ")" : std::string("None");
}

// Most bytes the task takes from the channel at once: with the channel's own ceiling, this bounds
// what the log holds in memory.
constexpr std::size_t kWriteBatch = std::size_t{1} << 20;

ssize_t write_retrying(int fd, std::string_view data) {
    ssize_t n = 0;
    do {
        n = ::write(fd, data.data(), data.size());
    } while (n < 0 && errno == EINTR);
    return n;
}

// One write() for the whole line. A line is in the file whole or not at all: when a short write
// (a full disk) cannot be completed, the file is cut back to where the line began, so the next
// line written once there is space again starts on a line of its own.
void write_line(int fd, std::string_view line) {
    const ssize_t first = write_retrying(fd, line);
    if (first < 0 || static_cast<std::size_t>(first) == line.size()) return;  // whole, or lost
    // Appending leaves the offset at the end of what was written.
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    std::string_view rest = line.substr(static_cast<std::size_t>(first));
    while (!rest.empty()) {
        const ssize_t n = write_retrying(fd, rest);
        if (n <= 0) {
            if (end >= first) (void)!::ftruncate(fd, end - first);
            return;  // this line is lost; later lines are tried
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Opens the log for appending without ever blocking (a FIFO without a reader would hold the task
// in open() for ever) and keeps it only when it is a regular file: a FIFO, a device or a directory
// counts as a log that cannot be opened.
UniqueFd open_log(const std::string& path) {
    UniqueFd file(::open(path.c_str(),
                         O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666));
    if (!file) return file;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return UniqueFd();
    (void)::fcntl(file.get(), F_SETFL, O_APPEND);
    return file;
}

}  // namespace

std::string log_body(const launcher::OutputEvent& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, launcher::StdoutLine>) {
                return to_valid_utf8(e.bytes);
            } else if constexpr (std::is_same_v<T, launcher::StderrLine>) {
                return "[stderr] " + to_valid_utf8(e.bytes);
            } else if constexpr (std::is_same_v<T, launcher::ErrorEvent>) {
                return "[error] " + to_valid_utf8(e.message);
            } else {
                return "[terminated] code=" + optional_number(e.code) +
                       " signal=" + optional_number(e.signal);
            }
        },
        event);
}

namespace {

// HH:MM:SS of the UTC time of day, as log_timestamp, written into out.
void append_timestamp(std::string& out, std::chrono::system_clock::time_point now) {
    const auto since_epoch =
        std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    const auto s = static_cast<unsigned long long>(since_epoch < 0 ? 0 : since_epoch);
    const unsigned parts[3] = {static_cast<unsigned>((s % 86400) / 3600),
                               static_cast<unsigned>((s % 3600) / 60),
                               static_cast<unsigned>(s % 60)};
    for (int i = 0; i < 3; ++i) {
        if (i > 0) out += ':';
        out += static_cast<char>('0' + parts[i] / 10);
        out += static_cast<char>('0' + parts[i] % 10);
    }
}

}  // namespace

std::string log_timestamp(std::chrono::system_clock::time_point now) {
    std::string text;
    append_timestamp(text, now);
    return text;
}

void append_log_line(std::string& out, std::chrono::system_clock::time_point now,
                     const launcher::OutputEvent& event) {
    append_timestamp(out, now);
    out += ' ';
    // A standard-output line that is already valid UTF-8 (nearly every line) is trimmed in place;
    // everything else goes through the body text.
    const auto* line = std::get_if<launcher::StdoutLine>(&event);
    if (line && is_valid_utf8(line->bytes)) {
        out += trim_unicode(line->bytes);
    } else {
        out += trim_unicode(log_body(event));
    }
    out += '\n';
}

std::string log_line(std::chrono::system_clock::time_point now,
                     const launcher::OutputEvent& event) {
    std::string line;
    append_log_line(line, now, event);
    return line;
}

void run_output_log(std::string log_path,
                    std::shared_ptr<Channel<launcher::OutputEvent>> events, OnServerEnd on_end) {
    // Open once for the task's whole life; no file means the events are only drained.
    UniqueFd file = open_log(log_path);
    std::string line;
    // What has queued up is taken in batches of up to kWriteBatch; every event is still its own
    // line and write.
    for (auto batch = events->pop_all(kWriteBatch); !batch.empty();
         batch = events->pop_all(kWriteBatch)) {
        for (const auto& event : batch) {
            if (file) {
                line.clear();
                append_log_line(line, std::chrono::system_clock::now(), event);
                write_line(file.get(), line);
            }
            if (const auto* end = std::get_if<launcher::Terminated>(&event); end && on_end)
                on_end(*end);
        }
    }
}

void OutputLogDone::set() {
    {
        std::lock_guard lock(m_mutex);
        m_done = true;
    }
    m_cv.notify_all();
}

bool OutputLogDone::wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] { return m_done; });
}

std::shared_ptr<OutputLogDone> start_output_log(
    std::string log_path, std::shared_ptr<Channel<launcher::OutputEvent>> events,
    OnServerEnd on_end) {
    auto done = std::make_shared<OutputLogDone>();
    // Named while it runs, so the task can be told apart among the run time's workers.
    TaskRuntime::shared().spawn(
        "output-log",
        [path = std::move(log_path), stream = std::move(events), end = std::move(on_end),
         done]() mutable {
            // The end is passed on only once the task is done: whoever reacts to it may wait for
            // the UI thread, which may itself be waiting for this task (Quit waits for the
            // termination line).
            std::optional<launcher::Terminated> ended;
            try {
                run_output_log(std::move(path), std::move(stream),
                               [&ended](const launcher::Terminated& how) { ended = how; });
            } catch (...) {
                done->set();
                throw;
            }
            done->set();
            if (ended && end) end(*ended);
        });
    return done;
}

}  // namespace rururav::app
