#include "orderedcollections/RandomBytes.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <random>

namespace ordered {

void fillRandomBytes(void* data, std::size_t size) {
    auto* const bytes = static_cast<std::uint8_t*>(data);
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t got = getrandom(bytes + filled, size - filled, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    if (filled == size) {
        return;
    }
    // Without getrandom (an old kernel or a seccomp filter) the library's own source serves.
    std::random_device device;
    for (std::size_t i = filled; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(device());
    }
}

}  // namespace ordered
