#include "app/output_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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

std::string log_timestamp(std::chrono::system_clock::time_point now) {
    const auto since_epoch = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    const long long s = since_epoch < 0 ? 0 : static_cast<long long>(since_epoch);
    char text[16];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", (s % 86400) / 3600, (s % 3600) / 60,
                  s % 60);
    return text;
}

std::string log_line(std::chrono::system_clock::time_point now,
                     const launcher::OutputEvent& event) {
    const std::string body = log_body(event);
    std::string line = log_timestamp(now);
    line += ' ';
    line += trim_unicode(body);
    line += '\n';
    return line;
}

void run_output_log(std::string log_path,
                    std::shared_ptr<Channel<launcher::OutputEvent>> events) {
    // Open once for the task's whole life; no file means the events are only drained.
    UniqueFd file(::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    while (auto event = events->pop()) {
        if (!file) continue;
        write_line(file.get(), log_line(std::chrono::system_clock::now(), *event));
    }
}

void start_output_log(std::string log_path,
                      std::shared_ptr<Channel<launcher::OutputEvent>> events) {
    TaskRuntime::shared().spawn(
        [path = std::move(log_path), stream = std::move(events)]() mutable {
            run_output_log(std::move(path), std::move(stream));
        });
}

}  // namespace rururav::app
