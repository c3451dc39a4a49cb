// A stand-in child process for the launcher and output-log tests. It takes no arguments (the
// launcher passes none); what it does comes from the environment variable CHILD_SCRIPT, a list of
// steps separated by ",":
//   out:<hex>    write the hex-decoded bytes to standard output
//   err:<hex>    the same to standard error
//   flood:<n>    write n lines "out <i>" to standard output as fast as possible, and "err <i>" for
//                every 1000th i to standard error
//   long:<n>     write n bytes without a newline: "a" followed by "\u00e9" repeated
//   fds          print "fd <n>" for every open descriptor
//   env          print "env <entry>" for every environment entry, in order
//   args         print "argc <n>" and "argv <text>" per argument
//   stdin        print "stdin <kind> <state>": fifo/other, open/hangup
//   sigpipe      print "sigpipe default" or "sigpipe ignored"
//   sleep:<ms>   sleep
//   exit:<n>     exit at once with status n
//   signal:<n>   end by signal n
// After the last step it exits with status 0.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            std::_Exit(120);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void print(std::string_view line) {
    std::string text(line);
    text += '\n';
    write_all(1, text);
}

std::string from_hex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

void flood(long count) {
    std::string out;
    std::string err;
    for (long i = 1; i <= count; ++i) {
        out += "out " + std::to_string(i) + "\n";
        if (i % 1000 == 0) err += "err " + std::to_string(i) + "\n";
        if (out.size() >= 1 << 16) {
            write_all(1, out);
            out.clear();
        }
        if (err.size() >= 1 << 12) {
            write_all(2, err);
            err.clear();
        }
    }
    write_all(1, out);
    write_all(2, err);
}

void list_fds() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) std::_Exit(121);
    const int own = dirfd(dir);
    std::vector<std::string> lines;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || std::stoi(name) == own) continue;
        lines.push_back("fd " + name);
    }
    closedir(dir);
    for (const auto& line : lines) print(line);
}

void describe_stdin() {
    struct stat info{};
    const bool fifo = fstat(0, &info) == 0 && S_ISFIFO(info.st_mode);
    pollfd polled{0, POLLIN, 0};
    const int ready = poll(&polled, 1, 0);
    const bool open = ready == 0;  // nothing to read and no hang-up: the writer keeps it open
    print(std::string("stdin ") + (fifo ? "fifo" : "other") + " " + (open ? "open" : "hangup"));
}

}  // namespace

int main(int argc, char** argv) {
    const char* script = std::getenv("CHILD_SCRIPT");
    std::string_view rest = script != nullptr ? script : "";
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view step = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        const std::size_t colon = step.find(':');
        const std::string_view op = step.substr(0, colon);
        const std::string arg(colon == std::string_view::npos ? std::string_view{}
                                                              : step.substr(colon + 1));
        if (op == "out") {
            write_all(1, from_hex(arg));
        } else if (op == "err") {
            write_all(2, from_hex(arg));
        } else if (op == "flood") {
            flood(std::stol(arg));
        } else if (op == "long") {
            const std::size_t size = std::stoul(arg);
            std::string bytes = "a";
            while (bytes.size() + 2 <= size) bytes += "\xc3\xa9";
            write_all(1, bytes);
        } else if (op == "fds") {
            list_fds();
        } else if (op == "env") {
            for (char** e = environ; *e != nullptr; ++e) print(std::string("env ") + *e);
        } else if (op == "args") {
            print("argc " + std::to_string(argc));
            for (int i = 0; i < argc; ++i) print(std::string("argv ") + argv[i]);
        } else if (op == "stdin") {
            describe_stdin();
        } else if (op == "sigpipe") {
            struct sigaction current{};
            sigaction(SIGPIPE, nullptr, &current);
            print(current.sa_handler == SIG_IGN ? "sigpipe ignored" : "sigpipe default");
        } else if (op == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(arg)));
        } else if (op == "exit") {
            std::_Exit(std::stoi(arg));
        } else if (op == "signal") {
            const int sig = std::stoi(arg);
            signal(sig, SIG_DFL);
            raise(sig);
            std::_Exit(122);
        } else {
            std::_Exit(123);
        }
    }
    return 0;
}
