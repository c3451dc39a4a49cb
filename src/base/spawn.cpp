#include "base/spawn.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "base/engine_environment.hpp"

namespace rururav {

namespace {

// Everything the child needs, prepared before the fork so that the child allocates nothing.
struct Prepared {
    std::vector<std::string> candidates;  // the paths tried in turn, as execvp would
    std::vector<char*> argv;
    char** envp = nullptr;
    std::vector<char*> own_envp;
    std::array<int, 3> streams{-1, -1, -1};
    const char* working_directory = nullptr;
    bool own_process_group = false;
    bool die_with_thread = false;
    pid_t parent = -1;
    int exec_error_write = -1;
};

std::vector<std::string> candidate_paths(const SpawnRequest& request) {
    const std::string& program = request.program.native();
    if (!request.search_path || program.empty() || program.find('/') != std::string::npos) {
        return {program};
    }
    std::string search;
    if (const char* path = std::getenv("PATH"); path != nullptr) {
        search = path;
    } else {
        const std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
        search.resize(size);
        if (size > 0) ::confstr(_CS_PATH, search.data(), size);
        search.resize(search.empty() ? 0 : search.size() - 1);
    }
    std::vector<std::string> candidates;
    std::string_view rest = search;
    for (;;) {
        const std::size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        // An empty entry means the working directory.
        candidates.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return candidates;
}

// Between fork and exec: system calls only (async-signal-safe), nothing allocated.
[[noreturn]] void exec_child(const Prepared& p) noexcept {
    auto report = [&p](int error) {
        (void)!::write(p.exec_error_write, &error, sizeof error);
        ::_exit(127);
    };
    // All signals are blocked (the parent blocked them before forking): no handler of this
    // process runs in the child while the dispositions go back to their defaults.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (signal_number != SIGKILL && signal_number != SIGSTOP)
            (void)::sigaction(signal_number, &defaults, nullptr);
    }
    if (p.own_process_group && ::setpgid(0, 0) != 0) report(errno);
    if (p.die_with_thread) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report(errno);
        if (::getppid() != p.parent) ::_exit(127);  // already gone before the line above
    }
    // The streams are at 3 or above (see spawn_process), so no dup2 overwrites one still to come,
    // and each copy on 0-2 is without close-on-exec.
    for (int target = 0; target < 3; ++target) {
        const int from = p.streams[static_cast<std::size_t>(target)];
        if (from >= 0 && ::dup2(from, target) < 0) report(errno);
    }
    // Everything from 3 up closes on exec; the exec-error pipe stays open until then.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) report(errno);
    if (p.working_directory != nullptr) (void)::chdir(p.working_directory);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // As execvp: a candidate that is missing or not accessible passes on to the next; the first
    // other failure ends the search.
    int error = ENOENT;
    bool denied = false;
    for (const auto& candidate : p.candidates) {
        ::execve(candidate.c_str(), p.argv.data(), p.envp);
        error = errno;
        if (error == EACCES) {
            denied = true;
            continue;
        }
        if (error != ENOENT && error != ENOTDIR) break;
    }
    report(denied && (error == ENOENT || error == ENOTDIR) ? EACCES : error);
    ::_exit(127);  // not reached
}

}  // namespace

Result<UniqueFd> above_standard(UniqueFd fd) {
    if (fd.get() > 2) return fd;
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return fail(Error::from_system(errno));
    return UniqueFd(moved);
}

Result<Pipe> make_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail(Error::from_system(errno));
    UniqueFd read(ends[0]);
    UniqueFd write(ends[1]);
    auto r = RURURAV_TRY(above_standard(std::move(read)));
    auto w = RURURAV_TRY(above_standard(std::move(write)));
    return Pipe{std::move(r), std::move(w)};
}

Result<pid_t> spawn_process(const SpawnRequest& request) {
    Prepared p;
    p.candidates = candidate_paths(request);
    std::vector<std::string> argv_storage =
        request.argv.empty() ? std::vector<std::string>{request.program.native()} : request.argv;
    for (auto& arg : argv_storage) p.argv.push_back(arg.data());
    p.argv.push_back(nullptr);
    // Without an environment of its own, the child gets this process's, less what only the web
    // engine is meant to see.
    const std::vector<std::string> environment =
        request.environment ? *request.environment : environment_for_children();
    p.own_envp.reserve(environment.size() + 1);
    for (const auto& entry : environment) p.own_envp.push_back(const_cast<char*>(entry.c_str()));
    p.own_envp.push_back(nullptr);
    p.envp = p.own_envp.data();
    // A stream given on 0-2 is copied above them first: otherwise the dup2 onto one standard
    // stream could overwrite another stream's descriptor, and a descriptor already on its own
    // place would keep its close-on-exec flag.
    std::array<UniqueFd, 3> raised;
    const std::array<int, 3> given{request.stdin_fd, request.stdout_fd, request.stderr_fd};
    for (std::size_t i = 0; i < 3; ++i) {
        p.streams[i] = given[i];
        if (given[i] < 0 || given[i] > 2) continue;
        const int moved = ::fcntl(given[i], F_DUPFD_CLOEXEC, 3);
        if (moved < 0) return fail(Error::from_system(errno));
        raised[i].reset(moved);
        p.streams[i] = moved;
    }
    if (!request.working_directory.empty()) p.working_directory = request.working_directory.c_str();
    p.own_process_group = request.own_process_group;
    p.die_with_thread = request.die_with_thread;
    auto exec_error = RURURAV_TRY(make_pipe());
    p.exec_error_write = exec_error.write.get();
    p.parent = ::getpid();

    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) exec_child(p);
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    exec_error.write.reset();
    if (pid < 0) return fail(Error::from_system(fork_error));

    int child_error = 0;
    ssize_t n = 0;
    do {
        n = ::read(exec_error.read.get(), &child_error, sizeof child_error);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof child_error)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return fail(Error::from_system(child_error));
    }
    // Also here, so the group exists whichever of the two runs first.
    if (request.own_process_group) (void)::setpgid(pid, pid);
    return pid;
}

}  // namespace rururav
