#pragma once

// The name the system shows for a thread of this process (/proc/self/task/<tid>/comm).

#include <sys/types.h>

#include <fstream>
#include <string>

namespace rururav::test_support {

inline std::string comm_of(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(file, name);
    return name;
}

}  // namespace rururav::test_support
