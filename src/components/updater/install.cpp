#include "components/updater/install.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/child_process.hpp"
#include "base/private_place.hpp"
#include "base/scope_exit.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "components/updater/appimage.hpp"
#include "components/updater/minisign.hpp"
#include "components/updater/program_version.hpp"
#include "lib/sodium/sodium.hpp"

namespace rururav::updater {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDebMagic = "!<arch>\ndebian-binary";
constexpr std::uint8_t kRpmMagic[] = {0xED, 0xAB, 0xEE, 0xDB};
constexpr std::size_t kRpmMinBytes = 97;
constexpr std::string_view kPasswordPrompt = "Enter your password to install the update:";

struct PackageTool {
    std::string_view kind_name;
    std::string_view file_name;
    std::string_view tool;
    std::string_view option;
};

constexpr PackageTool kDebTool{"deb", "package.deb", "dpkg", "-i"};
constexpr PackageTool kRpmTool{"rpm", "package.rpm", "rpm", "-U"};
// The most a version query may print; a version is far shorter.
constexpr std::size_t kMaxQueryOutput = 4096;

bool starts_as(std::span<const std::uint8_t> package, const PackageTool& tool) {
    if (tool.kind_name == kDebTool.kind_name) {
        return package.size() >= kDebMagic.size() &&
               std::equal(kDebMagic.begin(), kDebMagic.end(), package.begin(),
                          [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
    }
    return package.size() >= kRpmMinBytes &&
           std::equal(std::begin(kRpmMagic), std::end(kRpmMagic), package.begin());
}

// ---- child processes -----------------------------------------------------------------------

// Starts argv[0], looked up on PATH, with argv and the program's environment, the streams
// connected as given. No shell is involved. The child gets an empty signal mask and the default
// signal actions (SIGPIPE among them), whatever this thread and process have set. A child that
// was not waited for when its owner goes (an early failure return) is killed and reaped, so no
// zombie or orphaned prompt is left behind.
Result<ChildProcess> spawn(const std::vector<std::string>& argv, ChildStreams streams = {}) {
    if (argv.empty()) return fail(Error::from_system(EINVAL));
    SpawnRequest request;
    request.program = argv.front();
    request.search_path = true;
    request.argv = argv;
    return ChildProcess::start(std::move(request), streams);
}

// Runs argv with the program's own standard streams and waits.
Result<ExitStatus> run(const std::vector<std::string>& argv) {
    auto child = RURURAV_TRY(spawn(argv));
    return child.wait();
}

// Holds a password. Fixed capacity so it never reallocates (which would leave unwiped copies
// behind); wiped when it goes.
class SecretBuffer {
public:
    // Raw prompt output beyond this is dropped; it leaves room for replacing every byte of it
    // with U+FFFD (3 bytes) plus the newline sent after it.
    static constexpr std::size_t kMaxInput = 4096;
    static constexpr std::size_t kCapacity = 3 * kMaxInput + 1;

    SecretBuffer() : m_data(std::make_unique<char[]>(kCapacity)) {}
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    ~SecretBuffer() { sodium::memzero(m_data.get(), kCapacity); }

    [[nodiscard]] std::string_view view() const { return {m_data.get(), m_size}; }
    [[nodiscard]] std::span<char> spare() {
        return {m_data.get() + m_size, kMaxInput - std::min(m_size, kMaxInput)};
    }
    void grow(std::size_t count) { m_size += count; }

    // Turns raw prompt output into the password followed by one newline: invalid UTF-8 replaced
    // by U+FFFD, surrounding white space removed.
    void make_password_line() {
        if (!is_valid_utf8(view())) {
            std::string fixed = to_valid_utf8(view());
            const std::size_t size = std::min(fixed.size(), kCapacity - 1);
            std::memcpy(m_data.get(), fixed.data(), size);
            sodium::memzero(fixed.data(), fixed.size());
            sodium::memzero(m_data.get() + size, kCapacity - size);
            m_size = size;
        }
        const std::string_view trimmed = trim_unicode(view());
        const std::size_t offset = static_cast<std::size_t>(trimmed.data() - m_data.get());
        const std::size_t size = trimmed.size();
        std::memmove(m_data.get(), m_data.get() + offset, size);
        sodium::memzero(m_data.get() + size, kCapacity - size);
        m_data[size] = '\n';
        m_size = size + 1;
    }

private:
    std::unique_ptr<char[]> m_data;
    std::size_t m_size = 0;
};

// ---- what became of each privileged-install tool --------------------------------------------

// A program that cannot be started because it is not there (or not a program).
bool is_missing(const Error& error) {
    return error.code == ENOENT || error.code == EACCES || error.code == ENOEXEC ||
           error.code == ENOTDIR;
}

// The tools tried so far that could not install, for the text given when none could.
struct Attempts {
    std::vector<std::string> missing;  // not installed
    std::vector<std::string> failed;   // what each of the others did, as a clause
    bool asked = false;                // a prompt was shown, or a password was given
};

// ---- the password ----------------------------------------------------------------------------

enum class PromptOutcome { Password, Missing, NoPassword };

// Runs a password prompt and keeps what it prints when it exits with status 0. Read here straight
// into the secret's own buffer (what does not fit is wiped), never through a buffer of the
// child's owner that would keep a copy.
PromptOutcome read_prompt(const std::vector<std::string>& argv, SecretBuffer& out) {
    auto child = spawn(argv, {.out = ChildStream::Pipe});
    if (!child) {
        return is_missing(child.error()) ? PromptOutcome::Missing : PromptOutcome::NoPassword;
    }
    const int fd = child->output().get();
    for (;;) {
        std::span<char> spare = out.spare();
        char overflow[256];
        const bool full = spare.empty();
        char* target = full ? overflow : spare.data();
        const std::size_t room = full ? sizeof overflow : spare.size();
        const ssize_t count = ::read(fd, target, room);
        if (count < 0 && errno == EINTR) continue;
        if (full) sodium::memzero(overflow, sizeof overflow);
        if (count <= 0) break;
        if (!full) out.grow(static_cast<std::size_t>(count));
    }
    auto status = child->wait();
    return status && status->success() ? PromptOutcome::Password : PromptOutcome::NoPassword;
}

// Asks the user for the password with zenity, else with kdialog.
std::unique_ptr<SecretBuffer> ask_password(Attempts& attempts) {
    const std::vector<std::vector<std::string>> prompts = {
        {"zenity", "--password", "--title=Authentication Required",
         "--text=" + std::string(kPasswordPrompt)},
        {"kdialog", "--password", std::string(kPasswordPrompt)},
    };
    for (const auto& argv : prompts) {
        auto secret = std::make_unique<SecretBuffer>();
        switch (read_prompt(argv, *secret)) {
            case PromptOutcome::Password:
                secret->make_password_line();
                attempts.asked = true;
                return secret;
            case PromptOutcome::Missing:
                attempts.missing.push_back(argv.front());
                break;
            case PromptOutcome::NoPassword:
                attempts.failed.push_back(argv.front() + " gave no password");
                attempts.asked = true;
                break;
        }
    }
    return nullptr;
}

// Writes bytes to a pipe whose reader may already be gone. SIGPIPE is blocked for this thread
// during the write and a SIGPIPE raised by it is consumed, so the caller gets EPIPE whatever the
// process's signal setup is.
Status write_all_to_pipe(int fd, std::string_view bytes) {
    sigset_t pipe_set;
    sigset_t old_mask;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    sigset_t pending;
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    int error = 0;
    while (!bytes.empty()) {
        const ssize_t count = ::write(fd, bytes.data(), bytes.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    if (error == EPIPE && !was_pending) {
        const timespec no_wait{};
        while (sigtimedwait(&pipe_set, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    if (error != 0) return fail(Error::from_system(error));
    return {};
}

// Runs argv (sudo -S ...) with pipes on all three standard streams and the password line on
// its standard input. Its output is read and dropped, so that it never blocks on a full pipe; the
// wait stops once it has exited even if a grandchild still holds the pipes open.
Result<ExitStatus> run_with_password(const std::vector<std::string>& argv,
                                     const SecretBuffer& password) {
    auto child = RURURAV_TRY(
        spawn(argv, {.in = ChildStream::Pipe, .out = ChildStream::Pipe, .err = ChildStream::Pipe}));
    RURURAV_TRY(write_all_to_pipe(child.input().get(), password.view()));
    child.input().reset();
    CaptureLimits drop_all;
    drop_all.most = 0;
    return RURURAV_TRY(child.capture(drop_all)).status;
}

// ---- what a package declares ------------------------------------------------------------------

// Runs argv with its standard input on /dev/null and its standard output and error on pipes,
// keeping up to kMaxQueryOutput bytes of each, and waits for it.
Result<Captured> capture(const std::vector<std::string>& argv) {
    auto child = RURURAV_TRY(
        spawn(argv, {.in = ChildStream::Null, .out = ChildStream::Pipe, .err = ChildStream::Pipe}));
    CaptureLimits limits;
    limits.most = kMaxQueryOutput;
    return child.capture(limits);
}

// The last non-empty line of a tool's error output, for a failure text.
std::string last_line(std::string_view text) {
    std::string_view rest = trim_unicode(text);
    const auto newline = rest.rfind('\n');
    if (newline != std::string_view::npos) rest = trim_unicode(rest.substr(newline + 1));
    return std::string(rest);
}

// Refuses a package file that does not declare the accepted release's version, as its own package
// tool reads it: a validly signed package of an older release, offered as a newer one, is never
// installed.
Status check_declared_version(const PackageTool& tool, const fs::path& package_file,
                              std::string_view release_version) {
    // Each prints the declared version and nothing else on its standard output.
    const std::vector<std::string> argv =
        tool.kind_name == kDebTool.kind_name
            ? std::vector<std::string>{"dpkg-deb", "--field", package_file.string(), "Version"}
            : std::vector<std::string>{"rpm", "-qp", "--queryformat", "%{VERSION}",
                                       package_file.string()};
    auto ran = capture(argv);
    if (!ran) return fail("cannot read the version of the package: " + ran.error().message);
    if (!ran->status.success()) {
        std::string why = last_line(ran->err);
        if (why.empty()) why = argv.front() + " failed";
        return fail("cannot read the version of the package: " + why);
    }
    const std::string declared(trim_unicode(ran->out));
    const std::string expected = detail::package_version_text(tool.kind_name, release_version);
    if (declared != expected) {
        return fail("the package is version " + (declared.empty() ? "(none)" : declared) +
                    ", not the offered release " + std::string(release_version) +
                    "; it was not installed");
    }
    return {};
}

// ---- the Debian and RPM procedure -----------------------------------------------------------

// Runs argv with the program's own standard output and its standard error passed on to the
// program's own as it comes, keeping the last kMaxQueryOutput bytes of it; waits for it. Stops
// once the child has exited even if a grandchild still holds the pipe open.
Result<Captured> run_watching_errors(const std::vector<std::string>& argv) {
    auto child = RURURAV_TRY(spawn(argv, {.err = ChildStream::Pipe}));
    return child.capture({.most = kMaxQueryOutput,
                          .keep = CaptureLimits::Keep::Last,
                          .watch = [](OutputStream, std::string_view piece) {
                              (void)write_all_to_pipe(STDERR_FILENO, piece);
                          }});
}

// Gives every tool that could not install in plain words, once none is left to try.
Error nothing_could_install(const Attempts& attempts) {
    std::vector<std::string> clauses = attempts.failed;
    if (!attempts.missing.empty()) {
        std::string names = attempts.missing.front();
        for (std::size_t i = 1; i < attempts.missing.size(); ++i) {
            names += i + 1 == attempts.missing.size() ? " and " : ", ";
            names += attempts.missing[i];
        }
        clauses.push_back(names + (attempts.missing.size() == 1 ? " is" : " are") +
                          " not installed");
    }
    std::string text = attempts.asked ? "no administrator password could be used: "
                                      : "no way to ask for the administrator password: ";
    for (std::size_t i = 0; i < clauses.size(); ++i) {
        if (i > 0) text += i + 1 == clauses.size() ? ", and " : ", ";
        text += clauses[i];
    }
    return Error(std::move(text));
}

Status run_package_tool(const PackageTool& tool, const fs::path& package_file) {
    const std::string file = package_file.string();
    const std::string name(tool.tool);
    const std::string option(tool.option);
    Attempts attempts;

    if (auto ran = run_watching_errors({"pkexec", name, option, file}); !ran) {
        if (is_missing(ran.error())) {
            attempts.missing.emplace_back("pkexec");
        } else {
            attempts.failed.push_back("pkexec could not be started: " + ran.error().message);
        }
    } else if (ran->status.success()) {
        return {};
    } else {
        attempts.failed.push_back(
            detail::pkexec_failure_text(ran->status.wait_status, ran->err, name + " " + option));
        if (ran->status.code() == 126) attempts.asked = true;
    }
    if (auto password = ask_password(attempts)) {
        auto status = run_with_password({"sudo", "-S", name, option, file}, *password);
        if (!status && is_missing(status.error())) {
            attempts.missing.emplace_back("sudo");
            return fail(nothing_could_install(attempts));
        }
        if (!status) return fail(status.error());
        if (status->success()) return {};
    }
    auto status = run({"sudo", name, option, file});
    if (!status && is_missing(status.error())) {
        attempts.missing.emplace_back("sudo");
        return fail(nothing_could_install(attempts));
    }
    if (!status) return fail(status.error());
    if (!status->success()) return fail("Failed to install package");
    return {};
}

Status install_with_package_tool(std::span<const std::uint8_t> package, const PackageTool& tool,
                                 std::string_view release_version) {
    if (!starts_as(package, tool)) return fail("invalid updater binary format");

    // The tools are handed a sealed copy rather than a file in a directory of this user's: the
    // privileged one reads it only after the password prompt, and any program of this user could
    // put another package in that file's place meanwhile.
    auto sealed = detail::SealedFile::create(package, tool.file_name);
    if (!sealed) return fail("failed to create temporary directory");
    if (auto declared = check_declared_version(tool, sealed->path(), release_version); !declared) {
        return declared;
    }
    return run_package_tool(tool, sealed->path());
}

}  // namespace

namespace detail {

std::string pkexec_failure_text(int wait_status, std::string_view error_output,
                                std::string_view command) {
    if (WIFSIGNALED(wait_status)) {
        return "pkexec was ended by signal " + std::to_string(WTERMSIG(wait_status));
    }
    const int code = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    if (code == 126) return "the pkexec password dialog was dismissed";
    if (code != 127) {
        return "pkexec ran " + std::string(command) + ", which ended with status " +
               std::to_string(code);
    }
    // pkexec's own failures all end with 127; its error output tells them apart.
    const auto has = [error_output](std::string_view text) {
        return error_output.find(text) != std::string_view::npos;
    };
    if (has("Error getting authority") || has("initializing authority")) {
        return "pkexec could not reach the authorization service";
    }
    if (has("No authentication agent")) {
        return "pkexec found no authentication agent to ask for the password";
    }
    if (has("Not authorized")) {
        return "pkexec was not authorized (no authentication agent answered, or the system's "
               "policy refused)";
    }
    if (has("must be setuid root")) return "pkexec is installed without its setuid bit";
    std::string why = last_line(error_output);
    if (why.empty()) return "pkexec failed with status 127";
    return "pkexec failed: " + to_valid_utf8(why);
}

std::string package_version_text(std::string_view kind_name, std::string_view version) {
    std::string text(version);
    if (kind_name != kDebTool.kind_name && kind_name != kRpmTool.kind_name) return text;
    // A pre-release sorts before its release with "~" in both package systems, where "-" would
    // start a package revision; RPM versions cannot hold "+" and take "^" for what follows.
    if (const auto dash = text.find('-'); dash != std::string::npos) text[dash] = '~';
    if (kind_name == kRpmTool.kind_name) std::replace(text.begin(), text.end(), '+', '^');
    return text;
}

std::vector<fs::path> install_places(const fs::path& last_resort) {
    std::vector<fs::path> places = temporary_places();
    if (!last_resort.empty()) places.push_back(last_resort);
    return places;
}

Result<fs::path> make_unique_dir(const fs::path& parent, std::string_view kind_name) {
    std::string prefix(kUpdateDirectoryPrefix);
    prefix += kind_name;
    prefix += '-';
    auto made = make_private_directory(std::span(&parent, 1), prefix);
    if (!made) return fail(made.error());
    return made->release();
}

Result<SealedFile> SealedFile::create(std::span<const std::uint8_t> bytes, std::string_view name) {
    // Sealed against execution too where the kernel knows that seal (a system may insist on it);
    // older kernels refuse the flag.
    constexpr unsigned kNoExecSeal = 0x0008U;
    const std::string label(name);
    UniqueFd fd(::memfd_create(label.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING | kNoExecSeal));
    if (!fd && errno == EINVAL) {
        fd.reset(::memfd_create(label.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
    }
    if (!fd) return fail(Error::from_system(errno));
    while (!bytes.empty()) {
        const ssize_t count = ::write(fd.get(), bytes.data(), bytes.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_system(errno));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(count));
    }
    constexpr int kSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
    if (::fcntl(fd.get(), F_ADD_SEALS, kSeals) != 0) return fail(Error::from_system(errno));
    const int seals = ::fcntl(fd.get(), F_GET_SEALS);
    if (seals < 0) return fail(Error::from_system(errno));
    if ((seals & kSeals) != kSeals) return fail(Error::from_system(EPERM));
    return SealedFile(std::move(fd));
}

fs::path SealedFile::path() const {
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(m_fd.get());
}

}  // namespace detail

Status install_update(std::span<const std::uint8_t> package, const InstallTarget& target) {
    if (target.version.empty()) return fail("no release version to check the package against");
    if (target.kind_name == kDebTool.kind_name) {
        return install_with_package_tool(package, kDebTool, target.version);
    }
    if (target.kind_name == kRpmTool.kind_name) {
        return install_with_package_tool(package, kRpmTool, target.version);
    }
    if (target.kind_name == "appimage" || target.kind_name == "unknown" ||
        target.kind_name.empty()) {
        // The new program file is checked in its private directory, before it takes the place
        // of the running one.
        return install_appimage(package, target.executable, kMaxUnpackedAppImageBytes,
                                [&target](const fs::path& file) -> Status {
                                    auto declared = read_program_version(file);
                                    if (!declared) {
                                        return fail(
                                            "cannot read the version of the program file: " +
                                            declared.error().message);
                                    }
                                    if (*declared != target.version) {
                                        return fail("the program file is version " +
                                                    declared->value_or("(none)") +
                                                    ", not the offered release " + target.version +
                                                    "; it was not installed");
                                    }
                                    return {};
                                });
    }
    return fail("unknown package kind \"" + target.kind_name + "\"");
}

Status verify_and_install(std::span<const std::uint8_t> package, std::string_view signature_b64,
                          std::string_view pubkey_b64, const InstallTarget& target) {
    if (auto verified = verify_signature(package, signature_b64, pubkey_b64); !verified) {
        return verified;
    }
    return install_update(package, target);
}

}  // namespace rururav::updater
