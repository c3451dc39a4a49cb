// The floor for the output log: reads lines from standard input (a pipe) and writes each as
// "HH:MM:SS " (UTC time of day), the line with ASCII white space trimmed from both ends, and "\n",
// with one write(2) per line to standard output. Nothing else: no decoding, no prefixes.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

bool write_all(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void log_line(std::string_view line, std::string& out) {
    const std::time_t now = std::time(nullptr);
    const auto s = static_cast<unsigned long long>(now < 0 ? 0 : now);
    const unsigned hh = static_cast<unsigned>((s % 86400) / 3600);
    const unsigned mm = static_cast<unsigned>((s % 3600) / 60);
    const unsigned ss = static_cast<unsigned>(s % 60);
    out.clear();
    out += static_cast<char>('0' + hh / 10);
    out += static_cast<char>('0' + hh % 10);
    out += ':';
    out += static_cast<char>('0' + mm / 10);
    out += static_cast<char>('0' + mm % 10);
    out += ':';
    out += static_cast<char>('0' + ss / 10);
    out += static_cast<char>('0' + ss % 10);
    out += ' ';
    out += trim(line);
    out += '\n';
    (void)write_all(out.data(), out.size());
}

}  // namespace

int main() {
    std::string pending;
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        if (n == 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = pending.find('\n', start);
            if (end == std::string::npos) break;
            log_line(std::string_view(pending).substr(start, end - start), out);
            start = end + 1;
        }
        pending.erase(0, start);
    }
    if (!pending.empty()) log_line(pending, out);
    return 0;
}
