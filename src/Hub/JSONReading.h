#pragma once

// The one JSON reading path behind the configuration loader and the configuration decoder.
// Private to the module.

#include <cstddef>
#include <string>
#include <string_view>

#include "hub/Config.h"

namespace hub::detail {

enum class JSONDialect {
    // The loader: infinity and not-a-number literals allowed; integers in the signed 64-bit
    // range are integers, every other number a float; arrays stay arrays.
    loader,
    // The generic decoder: standard JSON only; a whole number in range is an integer whatever
    // its spelling, a number beyond the float range is null, and [non-negative integer, text]
    // is a token.
    decoder,
};

// Raises YYJSONParser::ParseError for malformed input.
Config readJSON(std::string_view bytes, JSONDialect dialect);
// The same, decoding the strings where they lie in `bytes`, which it leaves changed.
Config readJSONInPlace(std::string& bytes, JSONDialect dialect);
// The same within `memoryBound` bytes of values in place of YYJSONParser::memoryBound of its
// size: the bound's reckoning, at a scale a test can afford.
Config readJSONInPlace(std::string& bytes, JSONDialect dialect, std::size_t memoryBound);

}  // namespace hub::detail
