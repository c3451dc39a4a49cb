#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace rururav {

// A file of /proc read whole with plain system calls (no stream: nothing here throws on a read
// that fails). Nothing when it cannot be opened or read, e.g. because its process has ended
// between the open and the read (ESRCH).
[[nodiscard]] std::optional<std::string> read_proc_file(const std::string& path);

// The pids of the processes this process can see in /proc.
[[nodiscard]] std::vector<pid_t> all_pids();

// The fields of /proc/<pid>/stat after the command name (which may hold blanks and parentheses,
// so they are read after its last ')'): [0] the state, [1] the parent, [2] the process group,
// [19] the start time in clock ticks since boot. Empty when the process is gone.
[[nodiscard]] std::vector<std::string> process_stat_fields(pid_t pid);

}  // namespace rururav
