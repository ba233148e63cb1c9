#pragma once

// What a piece of work costs in processor time on the calling thread. Unlike the wall clock, it
// does not count the time other programs hold the processors; a busy machine still slows it
// (shared caches, a processor's other half), so a test compares two pieces of work measured
// alike in the same run rather than one against a fixed time.

#include <time.h>

#include <algorithm>
#include <functional>
#include <limits>

namespace vevidocore::testing {

inline double threadSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct TwoCosts {
    double first = std::numeric_limits<double>::infinity();
    double second = std::numeric_limits<double>::infinity();
};

// The least processor time each of two pieces of work takes over `turns` turns, run one after
// the other in each turn so that both see the machine alike.
inline TwoCosts leastThreadSeconds(const std::function<void()>& first,
                                   const std::function<void()>& second, int turns = 3) {
    TwoCosts least;
    for (int turn = 0; turn < turns; ++turn) {
        double start = threadSeconds();
        first();
        least.first = std::min(least.first, threadSeconds() - start);
        start = threadSeconds();
        second();
        least.second = std::min(least.second, threadSeconds() - start);
    }
    return least;
}

}  // namespace vevidocore::testing
