/*
 * Fills buffers from the kernel's random source. fillSystemRandom calls getrandom until every
 * requested byte is written and retries interrupted calls. When the call is not implemented it
 * reads the rest from /dev/urandom, and other failures throw std::system_error. systemRandomSeed
 * draws eight such bytes into a 64-bit value.
 */
#include "sonaveil/foundation/SystemRandom.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace sonaveil {
namespace {

// Reads from /dev/urandom when getrandom() is not available (very old kernels).
bool readUrandom(std::uint8_t* out, std::size_t size) {
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, out + done, size - done);
        // An interrupted read is retried. End of file or any other error stops the loop, and the
        // short count makes the function return false.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return done == size;
}

}  // namespace

void fillSystemRandom(std::uint8_t* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        // getrandom may return fewer bytes than requested, so the loop continues from done.
        ssize_t n = ::getrandom(out + done, size - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The fallback is used only when the system call does not exist, and it fills only the
            // bytes still missing.
            if (errno == ENOSYS && readUrandom(out + done, size - done)) return;
            throw std::system_error(errno, std::generic_category(),
                                    "Cannot read the system's random source");
        }
        done += static_cast<std::size_t>(n);
    }
}

std::uint64_t systemRandomSeed() {
    std::uint8_t bytes[sizeof(std::uint64_t)];
    fillSystemRandom(bytes, sizeof bytes);
    std::uint64_t seed = 0;
    // memcpy avoids alignment and aliasing problems. The bytes are read in host byte order.
    std::memcpy(&seed, bytes, sizeof seed);
    return seed;
}

}  // namespace sonaveil
