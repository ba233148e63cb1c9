/*
 * Draws one random hash key per process on first use; every later call returns that same key.
 */
#include "orderedcollections/KeyedHash.h"

#include "orderedcollections/RandomBytes.h"

namespace ordered {

const HashKey& processHashKey() noexcept {
    // A function-local static is initialized once, even when threads race on the first call.
    static const HashKey key = [] {
        HashKey drawn;
        fillRandomBytes(&drawn, sizeof drawn);
        return drawn;
    }();
    return key;
}

}  // namespace ordered
