#include "app/output_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/task_runtime.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"

namespace rururav::app {

namespace {

std::string optional_number(const std::optional<int>& value) {
    return value ? "Some(" + std::to_string(*value) + ")" : std::string("None");
}

// One write() for the whole line, repeated only for what a short write left over.
void write_line(int fd, std::string_view line) {
    while (!line.empty()) {
        const ssize_t n = ::write(fd, line.data(), line.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // this line is lost; later lines are tried
        }
        line.remove_prefix(static_cast<std::size_t>(n));
    }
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
    const auto since_epoch = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    const auto s = static_cast<unsigned long long>(since_epoch < 0 ? 0 : since_epoch);
    const unsigned parts[3] = {static_cast<unsigned>((s % 86400) / 3600),
                               static_cast<unsigned>((s % 3600) / 60), static_cast<unsigned>(s % 60)};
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
    UniqueFd file(::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    std::string line;
    // Whatever has queued up is taken at once; every event is still its own line and write.
    for (auto batch = events->pop_all(); !batch.empty(); batch = events->pop_all()) {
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

void start_output_log(std::string log_path,
                      std::shared_ptr<Channel<launcher::OutputEvent>> events, OnServerEnd on_end) {
    TaskRuntime::shared().spawn([path = std::move(log_path), stream = std::move(events),
                                 end = std::move(on_end)]() mutable {
        run_output_log(std::move(path), std::move(stream), std::move(end));
    });
}

}  // namespace rururav::app
