#include "base/spawn.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "base/descriptors.hpp"
#include "base/engine_environment.hpp"
#include "base/process_table.hpp"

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
    std::vector<char*> keeper_argv;  // the keeper's own command line (see enter_keeper)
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

// All signal dispositions back to their defaults. All signals are blocked (the parent blocked them
// before forking): no handler of this process runs in the child meanwhile.
void default_dispositions() noexcept {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (signal_number != SIGKILL && signal_number != SIGSTOP)
            (void)::sigaction(signal_number, &defaults, nullptr);
    }
}

// Where the process that executes the program takes its streams from (-1: keep its own) and where
// it reports a failure before the program runs.
struct ChildFds {
    std::array<int, 3> streams{-1, -1, -1};
    int exec_error_write = -1;
};

// Between fork and exec: system calls only (async-signal-safe), nothing allocated. `parent` is
// the process that forked this one.
[[noreturn]] void exec_child(const Prepared& p, const ChildFds& fds, pid_t parent) noexcept {
    auto report = [&fds](int error) {
        (void)!::write(fds.exec_error_write, &error, sizeof error);
        ::_exit(127);
    };
    default_dispositions();
    if (p.own_process_group && ::setpgid(0, 0) != 0) report(errno);
    if (p.die_with_thread) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report(errno);
        if (::getppid() != parent) ::_exit(127);  // already gone before the line above
    }
    // The streams are at 3 or above (see spawn_process), so no dup2 overwrites one still to come,
    // and each copy on 0-2 is without close-on-exec.
    for (int target = 0; target < 3; ++target) {
        const int from = fds.streams[static_cast<std::size_t>(target)];
        if (from >= 0 && ::dup2(from, target) < 0) report(errno);
    }
    // Everything from 3 up closes on exec; the exec-error pipe stays open until then.
    if (const int error = descriptors_from(3, DescriptorsFrom::CloseOnExec); error != 0) {
        report(error);
    }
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

// Sends SIGKILL to every process whose parent is `self`.
void kill_children_of(pid_t self) {
    for (const pid_t pid : all_pids()) {
        const auto fields = process_stat_fields(pid);
        if (fields.size() > 1 && fields[1] == std::to_string(self)) (void)::kill(pid, SIGKILL);
    }
}

// The first argument of the keeper's command line; the rest: flags ("g": the program leads a
// group of its own, "d": it dies with its keeper), the working directory ("" for none), the
// program, its argument vector.
constexpr const char* kKeeperArgument = "--rururav-keep-child";

// In the child forked to be the keeper: sets it up, then executes this program's own file as the
// keeper (a fresh image: a fork that went on running here would pin a copy of every page this
// process changes afterwards). System calls only, nothing allocated.
[[noreturn]] void enter_keeper(const Prepared& p) noexcept {
    int report_fd = p.exec_error_write;
    auto report = [&report_fd](int error) {
        (void)!::write(report_fd, &error, sizeof error);
        ::_exit(127);
    };
    default_dispositions();
    // Both survive the exec below.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) report(errno);
    if (p.die_with_thread) {
        // A request to end, not SIGKILL: what the program started must be ended first.
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) report(errno);
        if (::getppid() != p.parent) ::_exit(127);
    }
    // The keeper holds nothing of this process but the program's streams (0-2) and the report pipe
    // (3): no display connection, bus socket or listening socket outlives this process in it.
    for (int target = 0; target < 3; ++target) {
        const int from = p.streams[static_cast<std::size_t>(target)];
        if (from >= 0 && ::dup2(from, target) < 0) report(errno);
    }
    if (report_fd != 3) {
        if (::dup2(report_fd, 3) < 0) report(errno);
        report_fd = 3;
    }
    (void)::fcntl(3, F_SETFD, 0);
    if (const int error = descriptors_from(4, DescriptorsFrom::Close); error != 0) report(error);
    // All signals stay blocked through the exec: the keeper waits for them with sigwaitinfo.
    ::execve("/proc/self/exe", p.keeper_argv.data(), p.envp);
    report(errno);
    ::_exit(127);  // not reached
}

// The keeper, in its own image (no longer a fork of a threaded process: it may allocate); its
// command line as enter_keeper made it.
[[noreturn]] void run_keeper(int argc, char** argv) noexcept {
    int report_fd = 3;
    auto report = [&report_fd](int error) {
        (void)!::write(report_fd, &error, sizeof error);
        ::_exit(127);
    };
    if (argc < 6) report(EINVAL);
    (void)::fcntl(3, F_SETFD, FD_CLOEXEC);
    Prepared p;
    const std::string_view flags(argv[2]);
    p.own_process_group = flags.find('g') != std::string_view::npos;
    p.die_with_thread = flags.find('d') != std::string_view::npos;
    if (argv[3][0] != '\0') p.working_directory = argv[3];
    p.candidates.emplace_back(argv[4]);
    for (int i = 5; i < argc; ++i) p.argv.push_back(argv[i]);
    p.argv.push_back(nullptr);
    p.envp = environ;

    const pid_t self = ::getpid();
    const pid_t program = ::fork();
    if (program == 0) exec_child(p, ChildFds{{-1, -1, -1}, report_fd}, self);
    if (program < 0) report(errno);
    if (p.own_process_group) (void)::setpgid(program, program);
    const int announce = -program;
    (void)!::write(report_fd, &announce, sizeof announce);
    ::close(report_fd);
    for (int fd = 0; fd < 3; ++fd) ::close(fd);

    sigset_t wanted;
    sigemptyset(&wanted);
    for (const int signal_number : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT})
        sigaddset(&wanted, signal_number);
    int status = 0;
    bool reaped = false;
    for (;;) {
        int child_status = 0;
        pid_t ended = 0;
        while ((ended = ::waitpid(-1, &child_status, WNOHANG)) > 0) {
            if (ended == program) {
                status = child_status;
                reaped = true;
            }
        }
        if (reaped) break;
        const int signal_number = ::sigwaitinfo(&wanted, nullptr);
        if (signal_number > 0 && signal_number != SIGCHLD) break;
    }
    // Everything goes: the program's group at once (its number is still the program's while it is
    // not reaped), then whatever is left below the keeper, level by level, since what is killed
    // leaves its children to the keeper.
    if (!reaped && p.own_process_group) (void)::kill(-program, SIGKILL);
    for (;;) {
        kill_children_of(self);
        int child_status = 0;
        const pid_t ended = ::waitpid(-1, &child_status, 0);
        if (ended < 0) {
            if (errno == EINTR) continue;
            break;  // no child left
        }
        if (ended == program) {
            status = child_status;
            reaped = true;
        }
    }
    if (!reaped) ::_exit(127);
    if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
    // Ends by the program's signal, without a core file of its own.
    const int signal_number = WTERMSIG(status);
    const struct rlimit no_core {0, 0};
    (void)::setrlimit(RLIMIT_CORE, &no_core);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    (void)::sigaction(signal_number, &defaults, nullptr);
    (void)::kill(self, signal_number);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::_exit(128 + signal_number);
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

namespace {

// Starts the program, directly or under a keeper; returns once it runs.
Result<KeptProcess> start(const SpawnRequest& request, bool kept) {
    Prepared p;
    p.candidates = candidate_paths(request);
    std::vector<std::string> argv_storage =
        request.argv.empty() ? std::vector<std::string>{request.program.native()} : request.argv;
    for (auto& arg : argv_storage) p.argv.push_back(arg.data());
    p.argv.push_back(nullptr);
    std::vector<std::string> keeper_storage;
    if (kept) {
        std::string flags;
        if (request.own_process_group) flags += 'g';
        if (request.die_with_thread) flags += 'd';
        keeper_storage = {"rururav-keeper", kKeeperArgument, flags,
                          request.working_directory.native(), p.candidates.front()};
        keeper_storage.insert(keeper_storage.end(), argv_storage.begin(), argv_storage.end());
        for (auto& arg : keeper_storage) p.keeper_argv.push_back(arg.data());
        p.keeper_argv.push_back(nullptr);
    }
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
    if (pid == 0) {
        if (kept) enter_keeper(p);
        exec_child(p, ChildFds{p.streams, p.exec_error_write}, p.parent);
    }
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    exec_error.write.reset();
    if (pid < 0) return fail(Error::from_system(fork_error));

    // A keeper first names the program it started (as a negative number); then, from either, an
    // errno value if the program could not be executed, or the end of the pipe once it runs.
    KeptProcess started{pid, pid};
    auto read_value = [&exec_error](int& value) {
        ssize_t n = 0;
        do {
            n = ::read(exec_error.read.get(), &value, sizeof value);
        } while (n < 0 && errno == EINTR);
        return n == static_cast<ssize_t>(sizeof value);
    };
    int value = 0;
    bool got = read_value(value);
    if (kept && got && value < 0) {
        started.program = -value;
        got = read_value(value);
    }
    if (got) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return fail(Error::from_system(value));
    }
    // Also here, so the group exists whichever of the two runs first (a keeper sees to its
    // program's group itself).
    if (!kept && request.own_process_group) (void)::setpgid(pid, pid);
    return started;
}

}  // namespace

Result<pid_t> spawn_process(const SpawnRequest& request) {
    return RURURAV_TRY(start(request, false)).keeper;
}

Result<KeptProcess> spawn_kept_process(const SpawnRequest& request) {
    return start(request, true);
}

void keep_child_if_asked(int argc, char** argv) noexcept {
    if (argc > 1 && argv != nullptr && argv[1] != nullptr &&
        std::string_view(argv[1]) == kKeeperArgument)
        run_keeper(argc, argv);
}

namespace {

// Any program that can start a kept child (the application, and the tests of the launcher) is
// also the keeper: its file is executed again with the keeper's command line, which is taken
// here, before anything else of the program runs.
__attribute__((constructor)) void keeper_entry(int argc, char** argv, char**) {
    keep_child_if_asked(argc, argv);
}

}  // namespace

}  // namespace rururav
