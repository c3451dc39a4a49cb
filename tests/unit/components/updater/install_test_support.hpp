#pragma once

// Helpers shared by the installation tests: temporary directories, environment overrides, files
// and running the real tools (minisign, tar, gzip) that make test vectors.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace rururav::updater::test {

using test_support::ScopedEnv;
using test_support::TempDir;

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

inline Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Every path under dir (recursively), relative to it.
inline std::vector<std::string> list_tree(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        names.push_back(fs::relative(it->path(), dir).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Runs a real tool by its argument vector; standard input from /dev/null, standard output to
// stdout_file when given. Yields the exit status, or -1 when it did not exit normally.
inline int run_tool(const std::vector<std::string>& argv,
                    const std::optional<fs::path>& stdout_file = std::nullopt) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdout_file) {
        posix_spawn_file_actions_addopen(&actions, 1, stdout_file->c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A real program file (a copy of /bin/true) that declares version with the record the build puts
// into the executable, added by the real objcopy; padding makes each file's bytes unique. Made
// under dir; yields its bytes.
inline std::string program_file(const fs::path& dir, std::string_view version,
                                std::string_view padding = {}) {
    const fs::path record = dir / "version-record";
    write_file(record, "rururav-version:" + std::string(version) + std::string(1, '\0'));
    const fs::path pad = dir / "padding";
    write_file(pad, padding);
    const fs::path out = dir / "program";
    fs::remove(out);
    const int status = run_tool({"objcopy", "--add-section", ".rururav_version=" + record.string(),
                                 "--add-section", ".padding=" + pad.string(), "/bin/true",
                                 out.string()});
    std::string bytes = status == 0 ? read_file(out) : std::string();
    for (const auto& made : {record, pad, out}) fs::remove(made);
    return bytes;
}

// A minisign key pair made by the real tool, without a password.
struct MinisignKey {
    fs::path public_key;
    fs::path secret_key;
};

inline MinisignKey make_minisign_key(const fs::path& dir, const std::string& name) {
    MinisignKey key{dir / (name + ".pub"), dir / (name + ".key")};
    const int rc = run_tool({RURURAV_MINISIGN, "-G", "-W", "-f", "-p", key.public_key.string(),
                             "-s", key.secret_key.string()});
    if (rc != 0) throw std::runtime_error("minisign -G failed");
    return key;
}

// Signs file with the real tool, pre-hashed (the default) or in the legacy form; yields the text
// of the signature file.
inline std::string minisign_sign(const MinisignKey& key, const fs::path& file, bool legacy) {
    const fs::path signature = file.string() + ".minisig";
    std::vector<std::string> argv = {RURURAV_MINISIGN, "-S", "-s", key.secret_key.string(), "-m",
                                     file.string(), "-x", signature.string()};
    if (legacy) argv.push_back("-l");
    if (run_tool(argv) != 0) throw std::runtime_error("minisign -S failed");
    return read_file(signature);
}

}  // namespace rururav::updater::test
