#include "templates/TextSearch.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "templates/RenderBudget.h"

namespace templates {

namespace {

using Byte = unsigned char;

// The start and period of the needle's maximal suffix, under the byte order or its reverse.
struct MaximalSuffix {
    std::size_t start;
    std::size_t period;
};

MaximalSuffix maximalSuffix(const Byte* x, std::size_t m, bool reversed) {
    // The best suffix so far starts at `best`; the one challenging it at `challenger`, and the
    // two agree on their first `k` bytes.
    std::size_t best = 0;
    std::size_t challenger = 1;
    std::size_t k = 0;
    std::size_t period = 1;
    while (challenger + k < m) {
        const Byte a = x[challenger + k];
        const Byte b = x[best + k];
        if (reversed ? a > b : a < b) {
            // The challenger loses, and so does every suffix it passed.
            challenger += k + 1;
            k = 0;
            period = challenger - best;
        } else if (a == b) {
            if (k + 1 == period) {
                challenger += period;
                k = 0;
            } else {
                ++k;
            }
        } else {
            best = challenger;
            challenger = best + 1;
            k = 0;
            period = 1;
        }
    }
    return {best, period};
}

std::uint64_t load(const Byte* at) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

// How many bytes a and b have in common from their start, up to `length`; a word at a time.
std::size_t commonPrefix(const Byte* a, const Byte* b, std::size_t length) {
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        if (const std::uint64_t difference = load(a + i) ^ load(b + i)) {
            return i + static_cast<std::size_t>(__builtin_ctzll(difference)) / 8;
        }
    }
    while (i < length && a[i] == b[i]) {
        ++i;
    }
    return i;
}

// How many bytes a and b have in common back from a + length and b + length, up to `length`.
std::size_t commonSuffix(const Byte* a, const Byte* b, std::size_t length) {
    std::size_t i = length;
    for (; i >= 8; i -= 8) {
        if (const std::uint64_t difference = load(a + i - 8) ^ load(b + i - 8)) {
            const auto last = static_cast<std::size_t>(63 - __builtin_clzll(difference)) / 8;
            return length - (i - 8 + last + 1);
        }
    }
    while (i > 0 && a[i - 1] == b[i - 1]) {
        --i;
    }
    return length - i;
}

// The work a search has done since it last counted it: counted in pieces as it goes, so that a
// long search stops where the limit runs out, and the rest when it ends.
class WorkCount {
public:
    void add(std::size_t bytes) {
        bytes_ += bytes;
        if (bytes_ >= piece) [[unlikely]] {
            RenderBudget::countWork(bytes_);
            bytes_ = 0;
        }
    }
    std::size_t finish(std::size_t result) {
        RenderBudget::countRead(bytes_);
        return result;
    }

private:
    static constexpr std::size_t piece = std::size_t{64} << 10;
    std::size_t bytes_ = 0;
};

}  // namespace

TextSearch::TextSearch(std::string_view needle) : needle_(needle) {
    const std::size_t m = needle.size();
    if (m < 2) {
        return;
    }
    const auto* x = reinterpret_cast<const Byte*>(needle.data());
    // Each maximal suffix takes fewer than two comparisons per byte of the needle.
    RenderBudget::countRead(4 * m);
    const MaximalSuffix forward = maximalSuffix(x, m, false);
    const MaximalSuffix backward = maximalSuffix(x, m, true);
    const MaximalSuffix critical = forward.start >= backward.start ? forward : backward;
    split_ = critical.start;
    // The period of the right part is the needle's own when the left part repeats within it.
    periodic_ = std::memcmp(x, x + critical.period, split_) == 0;
    shift_ = periodic_ ? critical.period : std::max(split_, m - split_) + 1;
}

std::size_t TextSearch::scan(std::string_view text, std::size_t from, AcceptFunction accept,
                             void* function) const {
    const std::size_t n = text.size();
    const std::size_t m = needle_.size();
    if (from > n || m > n - from) {
        return npos;
    }
    const auto* y = reinterpret_cast<const Byte*>(text.data());
    const auto* x = reinterpret_cast<const Byte*>(needle_.data());
    const auto accepted = [&](std::size_t at) { return accept == nullptr || accept(function, at); };
    if (m == 0) {
        return accepted(from) ? from : npos;
    }
    WorkCount work;
    if (m == 1) {
        for (std::size_t at = from; at < n;) {
            const void* found = std::memchr(y + at, x[0], n - at);
            const std::size_t next = found ? static_cast<const Byte*>(found) - y : n;
            work.add(next - at + 1);
            if (found == nullptr) {
                return work.finish(npos);
            }
            if (accepted(next)) {
                return work.finish(next);
            }
            at = next + 1;
        }
        return work.finish(npos);
    }
    // In the periodic case, a shift by the period keeps the needle's first `memory` bytes known
    // to match.
    std::size_t memory = 0;
    std::size_t j = from;
    while (j <= n - m) {
        const std::size_t start = std::max(split_, memory);
        const std::size_t i = start + commonPrefix(x + start, y + j + start, m - start);
        work.add(i - start + 1);
        if (i < m) {
            if (i == split_) {
                // No occurrence starts before the next place the right part's first byte is.
                const Byte* place = y + j + split_ + 1;
                const std::size_t rest = n - m + split_ + 1 - (j + split_ + 1);
                const auto* found = static_cast<const Byte*>(
                    rest == 0 ? nullptr : std::memchr(place, x[split_], rest));
                if (found == nullptr) {
                    work.add(rest);
                    return work.finish(npos);
                }
                work.add(static_cast<std::size_t>(found - place) + 1);
                j = static_cast<std::size_t>(found - y) - split_;
            } else {
                j += i - split_ + 1;
            }
            memory = 0;
            continue;
        }
        // Only the bytes left of the split that are not known to match yet.
        const std::size_t low = std::min(memory, split_);
        const std::size_t matched = commonSuffix(x + low, y + j + low, split_ - low);
        work.add(matched + 1);
        if (matched == split_ - low && accepted(j)) {
            return work.finish(j);
        }
        j += shift_;
        memory = periodic_ ? m - shift_ : 0;
    }
    return work.finish(npos);
}

}  // namespace templates
