// What the statically linked C++ runtime asks of the C library beyond what the wheels' oldest
// glibc offers: libstdc++ from GCC 12 reads `__libc_single_threaded` (glibc 2.32) and may call
// `arc4random` (glibc 2.36). Local definitions, hidden like everything the module links in,
// answer both, so that the module needs nothing newer than the glibc its wheels are tagged for.
#include <errno.h>
#include <sys/random.h>

#include <cstdint>
#include <cstdlib>

extern "C" {

// Never "single-threaded": the runtime then always takes its thread-safe paths.
char __libc_single_threaded = 0;

std::uint32_t arc4random() {
    std::uint32_t value = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&value);
    std::size_t filled = 0;
    while (filled < sizeof value) {
        const ssize_t got = getrandom(bytes + filled, sizeof value - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            std::abort();  // as glibc's own arc4random does when the system has no randomness
        }
    }
    return value;
}

}  // extern "C"
