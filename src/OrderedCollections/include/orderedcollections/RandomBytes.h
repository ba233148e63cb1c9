#pragma once

#include <cstddef>

namespace ordered {

// Fills `size` bytes at `data` from the system's random source.
void fillRandomBytes(void* data, std::size_t size);

}  // namespace ordered
