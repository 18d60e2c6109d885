/*
 * Fills a buffer from getrandom, looping because a call may return fewer bytes than asked or be
 * interrupted by a signal; any other failure throws.
 */
#include "common/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "common/error.hpp"

namespace dz {

void secure_random(void* data, std::size_t size) {
    auto* p = static_cast<std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Error("ESessionError", "No secure random source available");
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace dz
