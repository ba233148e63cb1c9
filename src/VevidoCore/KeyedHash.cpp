/*
 * Draws one random hash key per process on first use and hands that same key to every later
 * caller.
 */
#include "vevidocore/KeyedHash.h"

#include "vevidocore/RandomBytes.h"

namespace vevidocore {

const HashKey& processHashKey() noexcept {
    static const HashKey key = [] {
        HashKey drawn;
        fillRandomBytes(&drawn, sizeof drawn);
        return drawn;
    }();
    return key;
}

}  // namespace vevidocore
