#pragma once

// A private temporary directory for a unit test, removed with everything in it at the end.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace rururav::test_support {

class TempDir {
public:
    // Made under the system's temporary directory, its name starting with `prefix`. Throws when it
    // cannot be made.
    explicit TempDir(std::string_view prefix = "rururav-test") {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }
    [[nodiscard]] std::filesystem::path operator/(const std::filesystem::path& sub) const {
        return m_path / sub;
    }

private:
    std::filesystem::path m_path;
};

}  // namespace rururav::test_support
