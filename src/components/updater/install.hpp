#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

// Installation of a downloaded, verified release package in the way the program's package kind
// requires. Every function here blocks its thread while the package tool and any password prompt
// run; call it from a worker, never from the UI thread.
namespace rururav::updater {

struct InstallTarget {
    // "deb", "rpm" or "appimage"; "unknown" or empty for a program without a package kind, which
    // is updated like an AppImage.
    std::string kind_name;
    // For the AppImage kind (and no kind) the file that gets replaced: the AppImage the program
    // runs from, else its executable. Debian and RPM packages go to their package tool instead.
    std::filesystem::path executable;
    // The version of the accepted release (semantic version text). The package must declare
    // exactly this version, else nothing is installed.
    std::string version;
};

// Installs package, which the caller has already verified: nothing is written to disk before
// this call. The version the package declares (a Debian package's Version field, an RPM
// package's version, a program file's built-in version) must be target.version, else the
// installation is refused before anything is installed. Debian and RPM packages go through
// pkexec, then a password prompt and sudo -S, then plain sudo, each handed a sealed in-memory copy
// of package (SealedFile), so the tool installs exactly these bytes; when none of them can run
// (not installed, or pkexec without its authorization service or agent), the error names what is
// missing ("no way to ask for the administrator password: ..."); an AppImage (or a program
// without a package kind) is replaced by the new file in one rename, so its path always holds a
// whole program.
[[nodiscard]] Status install_update(std::span<const std::uint8_t> package,
                                    const InstallTarget& target);

// Checks the minisign signature (see verify_signature) and installs only when it holds.
[[nodiscard]] Status verify_and_install(std::span<const std::uint8_t> package,
                                        std::string_view signature_b64,
                                        std::string_view pubkey_b64, const InstallTarget& target);

namespace detail {

// What a failed pkexec run (its wait status and the end of its error output) says in plain words,
// for the failure text given when no tool could install; command is the package tool it was to run
// ("dpkg -i"). pkexec ends with 127 for its own failures (no authorization service, no
// authentication agent, ...), 126 when the user dismissed its dialog, and otherwise with the
// command's status.
[[nodiscard]] std::string pkexec_failure_text(int wait_status, std::string_view error_output,
                                              std::string_view command);

// The version text a package of the given kind declares for a release's semantic version, as
// packaging writes it: for "deb" and "rpm" a pre-release's "-" becomes "~", and for "rpm" "+"
// becomes "^"; other kinds declare the version unchanged.
[[nodiscard]] std::string package_version_text(std::string_view kind_name,
                                               std::string_view version);

// The places where an installation may create its private directory, in the order they are
// tried: TMPDIR (else /tmp), XDG_CACHE_HOME (else ~/.cache), then last_resort. Unset or empty
// values are skipped.
[[nodiscard]] std::vector<std::filesystem::path> install_places(
    const std::filesystem::path& last_resort);

// Creates a new private directory under parent (a place no other user can change, checked as
// every private place is); the name carries a fixed prefix, the package kind and the pid, so a
// later start removes it when this process is killed. The error says why parent was not used.
[[nodiscard]] Result<std::filesystem::path> make_unique_dir(const std::filesystem::path& parent,
                                                            std::string_view kind_name);

// A file in memory holding given bytes that nobody can change any more, not even its creator or
// root: sealed against writes, shrinking and growing. Other processes (a package tool run through
// pkexec or sudo) read it through path() for as long as this object lives.
class SealedFile {
public:
    // The error carries the system's text. name only labels the file (seen in /proc).
    [[nodiscard]] static Result<SealedFile> create(std::span<const std::uint8_t> bytes,
                                                   std::string_view name);
    // /proc/<this process>/fd/<descriptor>: opening it opens the sealed file itself.
    [[nodiscard]] std::filesystem::path path() const;

private:
    explicit SealedFile(UniqueFd fd) noexcept : m_fd(std::move(fd)) {}
    UniqueFd m_fd;
};

}  // namespace detail

}  // namespace rururav::updater
