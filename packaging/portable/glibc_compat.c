/* What the compiler's own C++ library, linked statically into the portable build, asks of a C
 * library newer than the oldest one the image runs on. Each binary gets its own hidden copy, so
 * nothing here is seen by, or replaces, the host's C library. */
#include <stdint.h>
#include <sys/random.h>

/* glibc 2.32 tells whether the process has only one thread, so that reference counts may skip
 * atomic operations. Zero means "maybe several": the library then always uses atomic ones, which is
 * right in every case. */
__attribute__((visibility("hidden"))) char __libc_single_threaded = 0;

/* glibc 2.36's arc4random, behind std::random_device: the kernel's random bytes. */
__attribute__((visibility("hidden"))) uint32_t arc4random(void) {
    uint32_t value = 0;
    unsigned char* bytes = (unsigned char*)&value;
    size_t filled = 0;
    while (filled < sizeof value) {
        const ssize_t got = getrandom(bytes + filled, sizeof value - filled, 0);
        if (got > 0) filled += (size_t)got;
    }
    return value;
}
