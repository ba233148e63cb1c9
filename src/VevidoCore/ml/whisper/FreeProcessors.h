#pragma once

// How much of the processors this process may run on other programs leave it: the processors'
// busy time as the kernel counts it (/proc/stat) less this process's own, over the time since the
// last look. A step of the decoder is many short tasks that wait on one another, so each of its
// threads needs a processor of its own: a thread that shares one with a busy program stops for the
// scheduler's whole time slice, and the step with it.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ml::whisper {

// Busy and total time of some processors, in the kernel's clock ticks.
struct ProcessorTimes {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
    std::size_t processors = 0;
};

// The times of the processors `allowed` marks (by number) in the text of /proc/stat. Time stolen
// by the host of a virtual machine counts as busy; waiting for input and output as idle.
ProcessorTimes processorTimes(std::string_view stat, const std::vector<bool>& allowed);

// The processors' worth that others left free between two readings, during which this process
// itself ran `ownTicks`: between 0 and the processors' count. Nothing when no tick passed.
std::optional<double> freeBetween(const ProcessorTimes& before, const ProcessorTimes& after,
                                  double ownTicks);

class FreeProcessors {
public:
    // For the processors the calling thread may run on.
    FreeProcessors();

    // The free processors' worth since the last call (the first call: since construction), or
    // nothing when /proc/stat cannot be read or no tick passed.
    std::optional<double> sample();

private:
    std::optional<ProcessorTimes> read() const;
    static double ownTicks();

    std::vector<bool> allowed_;
    std::optional<ProcessorTimes> last_;
    double lastOwn_ = 0;
};

}  // namespace ml::whisper
