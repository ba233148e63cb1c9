#pragma once

// JSON texts shaped to cost a reader the most for their size.

#include <cstddef>
#include <string>

namespace vevidocore::testing {

// [0,0,...,0] of at least `bytes` bytes: a value every two bytes, the densest a text can be.
inline std::string zeros(std::size_t bytes) {
    std::string text = "[0";
    text.reserve(bytes + 2);
    while (text.size() < bytes) {
        text += ",0";
    }
    return text + "]";
}

}  // namespace vevidocore::testing
