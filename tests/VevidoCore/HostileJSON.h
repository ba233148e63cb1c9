#pragma once

// JSON texts shaped to cost a reader the most for their size.

#include <cstddef>
#include <string>
#include <string_view>

namespace vevidocore::testing {

// [element,element,...] of at least `bytes` bytes.
inline std::string repeatedIn(std::string_view element, std::size_t bytes) {
    std::string text = "[" + std::string(element);
    text.reserve(bytes + element.size() + 2);
    while (text.size() < bytes) {
        text += ",";
        text += element;
    }
    return text + "]";
}

// [0,0,...,0] of at least `bytes` bytes: a value every two bytes, the densest a text can be.
inline std::string zeros(std::size_t bytes) {
    return repeatedIn("0", bytes);
}

// [[],[],...,[]] of at least `bytes` bytes: a container every three bytes.
inline std::string emptyArrays(std::size_t bytes) {
    return repeatedIn("[]", bytes);
}

// {"0":0,"1":0,...} of at least `bytes` bytes: distinct keys, as short as they can be.
inline std::string distinctShortKeys(std::size_t bytes) {
    std::string text = "{";
    text.reserve(bytes + 16);
    for (std::size_t n = 0; text.size() < bytes; ++n) {
        std::string key;
        for (std::size_t rest = n;; rest /= 36) {
            key += "0123456789abcdefghijklmnopqrstuvwxyz"[rest % 36];
            if (rest < 36) {
                break;
            }
        }
        text += (n == 0 ? "\"" : ",\"") + key + "\":0";
    }
    return text + "}";
}

// An ordinary document of at least `bytes` bytes for comparison: strings of a thousand letters.
inline std::string longStrings(std::size_t bytes) {
    return repeatedIn("\"" + std::string(1000, 'x') + "\"", bytes);
}

}  // namespace vevidocore::testing
