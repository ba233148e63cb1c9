#pragma once

// The keyed hash lives with the ordered collections, whose tables need it too; these are the
// names the rest of the system knows it by.

#include "orderedcollections/KeyedHash.h"

namespace vevidocore {

using ordered::HashKey;
using ordered::keyedHash;
using ordered::KeyedIntegerHash;
using ordered::KeyedTextHash;
using ordered::processHashKey;

}  // namespace vevidocore
