#pragma once
// Bytes from the kernel's CSPRNG, for session ids, keys and tokens.

#include <cstddef>

namespace dz {

// Fills a buffer from getrandom(2); throws dz::Error if it cannot.
void secure_random(void* data, std::size_t size);

}  // namespace dz
