// Checks a file's minisign signature with the updater's own verification, the way the update task
// does once a package has been downloaded: the signature and the public key as the base64 text of
// their files, the package as one buffer in memory.
//
//   rururav-bench-verify [--in-memory] PACKAGE SIGNATURE-FILE PUBLIC-KEY-FILE
//
// Prints "verified" and ends with status 0, or prints the verifier's text and ends with status 1.
// With --in-memory only the verification is timed: "verified in <seconds> s".
//
// The package is read() into an anonymous buffer advised for transparent huge pages, as the
// download holds it. Mapping the file instead costs more on the machine measured: page cache is
// mapped in 4 KiB pages, and the hash runs up to twice as long over them as over huge pages (0.30
// to 0.40 s against 0.19 s for 200 MiB; most likely TLB misses under the virtual machine's nested
// paging), far more than the copy that read() makes (about 0.05 s).

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// Reads exactly size bytes; false on an error or when the file ends early.
bool read_all(int fd, std::uint8_t* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, out + done, size - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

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
    AnonymousBuffer buffer(size);
    if (!buffer.valid()) {
        std::perror("mmap");
        return 2;
    }
    if (!read_all(fd.get(), buffer.data(), size)) {
        std::fprintf(stderr, "%s: cannot read %zu bytes\n", argv[1], size);
        return 2;
    }
    const std::span<const std::uint8_t> package(buffer.data(), size);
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
