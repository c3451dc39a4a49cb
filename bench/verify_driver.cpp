// Checks a file's minisign signature with the updater's own verification, the way the update task
// does once a package has been downloaded: the signature and the public key as the base64 text of
// their files, the package as one buffer in memory (here mapped from the file, which is what
// reading it costs the peers too).
//
//   rururav-bench-verify PACKAGE SIGNATURE-FILE PUBLIC-KEY-FILE
//
// Prints "verified" and ends with status 0, or prints the verifier's text and ends with status 1.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <span>
#include <string>

#include "base/unique_fd.hpp"
#include "components/updater/minisign.hpp"
#include "lib/sodium/sodium.hpp"

namespace {

bool read_text(const char* path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

std::string base64_of(const std::string& text) {
    return rururav::sodium::base64_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Owns one read-only mapping.
class Mapping {
public:
    Mapping(void* data, std::size_t size) : m_data(data), m_size(size) {}
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() {
        if (m_data != MAP_FAILED && m_size > 0) ::munmap(m_data, m_size);
    }
    [[nodiscard]] bool valid() const { return m_data != MAP_FAILED; }
    [[nodiscard]] std::span<const std::uint8_t> bytes() const {
        if (m_size == 0) return {};
        return {static_cast<const std::uint8_t*>(m_data), m_size};
    }

private:
    void* m_data;
    std::size_t m_size;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s PACKAGE SIGNATURE-FILE PUBLIC-KEY-FILE\n", argv[0]);
        return 2;
    }
    std::string signature_text;
    std::string key_text;
    if (!read_text(argv[2], signature_text) || !read_text(argv[3], key_text)) {
        std::fprintf(stderr, "cannot read the signature or the key\n");
        return 2;
    }
    rururav::UniqueFd fd(::open(argv[1], O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0) {
        std::perror(argv[1]);
        return 2;
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    Mapping mapping(size == 0 ? nullptr : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0),
                    size);
    if (!mapping.valid()) {
        std::perror("mmap");
        return 2;
    }
    if (size > 0) ::madvise(const_cast<std::uint8_t*>(mapping.bytes().data()), size, MADV_SEQUENTIAL);
    const auto outcome = rururav::updater::verify_signature(mapping.bytes(), base64_of(signature_text),
                                                            base64_of(key_text));
    if (!outcome) {
        std::printf("%s\n", outcome.error().message.c_str());
        return 1;
    }
    std::puts("verified");
    return 0;
}
