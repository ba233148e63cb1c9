#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>

namespace templates {

// What compiling one template may hold in memory. Chat templates come from downloaded files of up
// to 128 MiB, and a syntax tree costs far more than the text it is read from when the text is
// mostly tags (some sixty bytes of tree per byte of "{{ x }}"): compiling such a file would take
// gigabytes. Counted as they are made are the tree, the lexer's index of the text, and whatever
// the text outgrows the source by when ill-formed UTF-8 is repaired; the text the lexer reads,
// one copy of the source, is not. Crossing the bound ends the compilation with a parser error
// that names it.
struct CompileLimits {
    // Bytes allowed whatever the source's length. Real chat templates, tens of kilobytes, hold
    // a few hundred kilobytes of tree.
    std::size_t minimumMemory = std::size_t{32} << 20;
    // Bytes allowed per byte of the source, when that gives more than the floor. A template of
    // plain text holds about one; with the text the lexer reads, compiling a large template
    // takes at most some 2.75 times its size.
    double memoryPerSourceByte = 1.75;

    // The bound for a source of `sourceLength` bytes.
    std::size_t maximumMemory(std::size_t sourceLength) const noexcept {
        const double perSource = static_cast<double>(sourceLength) * memoryPerSourceByte;
        const auto most = std::numeric_limits<std::size_t>::max();
        if (!(perSource > 0)) {
            return minimumMemory;
        }
        return std::max(minimumMemory, perSource >= static_cast<double>(most)
                                           ? most
                                           : static_cast<std::size_t>(perSource));
    }

    friend bool operator==(const CompileLimits&, const CompileLimits&) = default;
};

}  // namespace templates
