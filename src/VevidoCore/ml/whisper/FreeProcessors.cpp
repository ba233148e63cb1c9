/*
 * Works out how many processors' worth of time other programs left to this process, from the tick
 * counts in /proc/stat. The constructor takes the allowed processors from the affinity mask and
 * makes a first reading. Each sample() reads again and compares with the stored reading. It
 * subtracts this process's own CPU time, converted to clock ticks, so that its own work is not
 * counted as others' load. processorTimes parses the text, freeBetween turns two readings into a
 * number, and last_ and lastOwn_ carry the previous reading from one call to the next.
 */
#include "FreeProcessors.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <string>

namespace ml::whisper {

namespace {

// The next unsigned number of `text` from `at`, skipping spaces; nothing at the line's end.
std::optional<std::uint64_t> nextNumber(std::string_view text, std::size_t& at) {
    while (at < text.size() && text[at] == ' ')
        ++at;
    std::uint64_t value = 0;
    // from_chars fails when no digit stands at `at` and when the value overflows 64 bits; `at` has
    // still been moved past the spaces then.
    const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), value);
    if (error != std::errc())
        return std::nullopt;
    at = static_cast<std::size_t>(end - text.data());
    return value;
}

}  // namespace

ProcessorTimes processorTimes(std::string_view stat, const std::vector<bool>& allowed) {
    ProcessorTimes times;
    for (std::size_t start = 0; start < stat.size();) {
        std::size_t end = stat.find('\n', start);
        if (end == std::string_view::npos)
            end = stat.size();
        const std::string_view line = stat.substr(start, end - start);
        // Steps past the newline; on a last line without one, start becomes size + 1 and the loop
        // ends.
        start = end + 1;
        // "cpuN user nice system idle iowait irq softirq steal guest guest_nice"; guest time is
        // already inside user and nice.
        if (line.size() < 4 || line.substr(0, 3) != "cpu" || line[3] < '0' || line[3] > '9')
            continue;
        // The aggregate "cpu " line fails the digit test, so only per-processor lines get here,
        // with the number right after "cpu".
        std::size_t at = 3;
        const auto processor = nextNumber(line, at);
        // Lines of processors outside the affinity mask, or numbered past its end, are left out.
        if (!processor || *processor >= allowed.size() || !allowed[*processor])
            continue;
        // At most eight fields are read, up to steal, so guest time is not added a second time.
        std::uint64_t fields[8] = {};
        std::size_t count = 0;
        for (; count < 8; ++count) {
            const auto value = nextNumber(line, at);
            if (!value)
                break;
            fields[count] = *value;
        }
        if (count < 4)
            continue;
        // Idle plus iowait; fields[4] stays zero on a four-field line. Example: user 100, nice 0,
        // system 50, idle 800, iowait 50 gives total 1000 and busy 150.
        const std::uint64_t idle = fields[3] + fields[4];
        std::uint64_t total = 0;
        for (const std::uint64_t f : fields)
            total += f;
        times.busy += total - idle;
        times.total += total;
        ++times.processors;
    }
    return times;
}

std::optional<double> freeBetween(const ProcessorTimes& before, const ProcessorTimes& after,
                                  double ownTicks) {
    // Readings over different processor sets, or with no tick passed, are not compared.
    if (after.processors == 0 || after.processors != before.processors ||
        after.total <= before.total || after.busy < before.busy) {
        return std::nullopt;
    }
    const auto processors = static_cast<double>(after.processors);
    const double total = static_cast<double>(after.total - before.total);
    // Own time comes from another clock than the kernel's tick counts, so the difference can go
    // below zero; it is floored there.
    const double others = std::max(0.0, static_cast<double>(after.busy - before.busy) - ownTicks);
    // total sums every processor's ticks, so others/total is a share of all of them. Example: 4
    // processors, 400 ticks total, busy up 150, own 50: others is 100, and 4 × (1 − 100/400) = 3.
    return std::clamp(processors * (1.0 - others / total), 0.0, processors);
}

FreeProcessors::FreeProcessors() {
    cpu_set_t set;
    // On failure allowed_ stays empty, and read() then always gives nothing.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) {
                // Grows the vector so that the highest set number fits; the processors in between
                // stay false.
                allowed_.resize(static_cast<std::size_t>(cpu) + 1);
                allowed_[static_cast<std::size_t>(cpu)] = true;
            }
        }
    }
    // The first sample then measures from construction.
    last_ = read();
    lastOwn_ = ownTicks();
}

std::optional<double> FreeProcessors::sample() {
    const std::optional<ProcessorTimes> now = read();
    const double own = ownTicks();
    std::optional<double> free;
    if (now && last_)
        free = freeBetween(*last_, *now, own - lastOwn_);
    // A reading in which no tick passed stays the start of the next.
    if (!now || free) {
        last_ = now;
        // Own time moves with the reading, so that both differences cover the same span.
        lastOwn_ = own;
    }
    return free;
}

std::optional<ProcessorTimes> FreeProcessors::read() const {
    if (allowed_.empty())
        return std::nullopt;
    // O_CLOEXEC keeps the descriptor out of programs started with exec.
    const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    // A few hundred bytes per processor, then interrupt counts the reading does not need: the
    // processors' lines come first, so the reading stops at a bounded size.
    std::string text(4096 + 256 * allowed_.size(), '\0');
    std::size_t filled = 0;
    // A read may return less than asked. The loop stops at end of file (0), on error (−1) or when
    // the buffer is full. Example: 8 processors give 4096 + 2048 = 6144 bytes.
    while (filled < text.size()) {
        const ssize_t got = ::read(fd, text.data() + filled, text.size() - filled);
        if (got <= 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    // Drops the unused zero bytes; a line cut off at the buffer's end parses with fewer fields.
    text.resize(filled);
    const ProcessorTimes times = processorTimes(text, allowed_);
    if (times.processors == 0)
        return std::nullopt;
    return times;
}

double FreeProcessors::ownTicks() {
    timespec used{};
    // When the clock fails, own time counts as zero, so this process's work is counted as others'.
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used) != 0)
        return 0;
    // Looked up once; max guards against sysconf giving −1 or 0.
    static const long ticksPerSecond = std::max(1L, sysconf(_SC_CLK_TCK));
    // Example: 1.5 s of CPU time at 100 ticks per second is 150 ticks.
    return (static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) * 1e-9) *
           static_cast<double>(ticksPerSecond);
}

}  // namespace ml::whisper
