// Checks a file's minisign signature with the updater's own verification, the way the update task
// does once a package has been downloaded: the signature and the public key as the base64 text of
// their files, the package as one buffer in memory (here mapped from the file, which is what
// reading it costs the peers too).
//
//   rururav-bench-verify [--in-memory] PACKAGE SIGNATURE-FILE PUBLIC-KEY-FILE
//
// Prints "verified" and ends with status 0, or prints the verifier's text and ends with status 1.
// With --in-memory the package is first copied into an anonymous buffer like the download's (with
// transparent huge pages), and only the verification is timed: "verified in <seconds> s".

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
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

// An anonymous buffer as the download holds the package: huge pages asked for before first use.
class AnonymousBuffer {
public:
    explicit AnonymousBuffer(std::size_t size) : m_size(size) {
        if (size == 0) return;
        m_data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m_data != MAP_FAILED) (void)::madvise(m_data, size, MADV_HUGEPAGE);
    }
    AnonymousBuffer(const AnonymousBuffer&) = delete;
    AnonymousBuffer& operator=(const AnonymousBuffer&) = delete;
    ~AnonymousBuffer() {
        if (m_data != MAP_FAILED && m_data != nullptr) ::munmap(m_data, m_size);
    }
    [[nodiscard]] bool valid() const { return m_data != MAP_FAILED; }
    [[nodiscard]] std::uint8_t* data() const { return static_cast<std::uint8_t*>(m_data); }

private:
    void* m_data = nullptr;
    std::size_t m_size;
};

}  // namespace

int main(int argc, char** argv) {
    const bool in_memory = argc == 5 && std::strcmp(argv[1], "--in-memory") == 0;
    if (in_memory) {
        --argc;
        ++argv;
    }
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s [--in-memory] PACKAGE SIGNATURE-FILE PUBLIC-KEY-FILE\n",
                     argv[0]);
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
    std::span<const std::uint8_t> package = mapping.bytes();
    AnonymousBuffer copy(in_memory ? size : 0);
    if (in_memory) {
        if (!copy.valid()) {
            std::perror("mmap");
            return 2;
        }
        if (size > 0) std::memcpy(copy.data(), package.data(), size);
        package = std::span<const std::uint8_t>(copy.data(), size);
    }
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = rururav::updater::verify_signature(package, base64_of(signature_text),
                                                            base64_of(key_text));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    if (!outcome) {
        std::printf("%s\n", outcome.error().message.c_str());
        return 1;
    }
    if (in_memory)
        std::printf("verified in %.6f s\n", took.count());
    else
        std::puts("verified");
    return 0;
}
