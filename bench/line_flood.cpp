// A server that prints as fast as it can: BENCH_FLOOD_LINES lines (default 2,000,000) of 80 bytes
// each ("line NNNNNNNNN " padded with 'x', then "\n") to standard output, in writes of as many
// whole lines as fit in 4096 bytes (what a C program's fully buffered stdout does on a pipe), then
// ends with status 0. It takes no arguments, so it can stand in for bridge-server.
//
// It times every write(2): the longest one is how long the reader let it block on a full pipe.
// When BENCH_FLOOD_REPORT names a file, it writes one JSON line there at the end:
// {"lines", "start_ns", "end_ns", "max_write_ns"} with CLOCK_MONOTONIC times.
// With BENCH_FLOOD_DELAY_MS it first sleeps that long (start_ns is taken after the pause), so the
// flood can meet an application that has finished starting.

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <chrono>

namespace {

constexpr std::size_t kLineBytes = 80;
constexpr std::size_t kBatchBytes = 4096;

std::int64_t now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::uint64_t lines_wanted() {
    const char* text = std::getenv("BENCH_FLOOD_LINES");
    if (!text || !*text) return 2'000'000;
    return std::strtoull(text, nullptr, 10);
}

}  // namespace

int main() {
    const std::uint64_t lines = lines_wanted();
    if (const char* delay = std::getenv("BENCH_FLOOD_DELAY_MS"); delay && *delay) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::strtoull(delay, nullptr, 10)));
    }
    std::string batch;
    batch.reserve(kBatchBytes);
    std::int64_t max_write = 0;
    const std::int64_t start = now_ns();
    for (std::uint64_t i = 1; i <= lines; ++i) {
        char line[kLineBytes + 1];
        const int n = std::snprintf(line, sizeof line, "line %09llu ",
                                    static_cast<unsigned long long>(i));
        std::size_t used = static_cast<std::size_t>(n);
        while (used < kLineBytes - 1) line[used++] = 'x';
        line[kLineBytes - 1] = '\n';
        batch.append(line, kLineBytes);
        if (batch.size() + kLineBytes <= kBatchBytes && i != lines) continue;
        const char* data = batch.data();
        std::size_t left = batch.size();
        while (left > 0) {
            const std::int64_t before = now_ns();
            const ssize_t written = ::write(STDOUT_FILENO, data, left);
            const std::int64_t took = now_ns() - before;
            if (took > max_write) max_write = took;
            if (written < 0) {
                if (errno == EINTR) continue;
                return 1;
            }
            data += written;
            left -= static_cast<std::size_t>(written);
        }
        batch.clear();
    }
    const std::int64_t end = now_ns();
    if (const char* report = std::getenv("BENCH_FLOOD_REPORT"); report && *report) {
        if (std::FILE* f = std::fopen(report, "a")) {
            std::fprintf(
                f,
                "{\"lines\": %llu, \"start_ns\": %lld, \"end_ns\": %lld, \"max_write_ns\": %lld}\n",
                static_cast<unsigned long long>(lines), static_cast<long long>(start),
                static_cast<long long>(end), static_cast<long long>(max_write));
            std::fclose(f);
        }
    }
    return 0;
}
