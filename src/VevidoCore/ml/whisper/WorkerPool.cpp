#include "WorkerPool.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <utility>

#include "FreeProcessors.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace ml::whisper {

namespace {
// How long a waiting thread spins before it starts giving its processor away between looks
// (below), for an idle worker and for a task waiting on another: longer than the gaps between
// the parallel loops of one decoder step, and than a step's tasks wait on each other when every
// thread has a processor of its own.
constexpr auto kSpin = std::chrono::microseconds(50);
constexpr auto kAwaitSpin = std::chrono::microseconds(20);
// How long a waiting thread keeps looking, yielding between looks, before it sleeps. A sleeping
// thread costs its waker a system call and itself a wake-up that takes tens of microseconds (far
// more in a virtual machine, whose idle processor is handed back to the host), where a task of
// a step lasts a few: the tasks that wait longest in a step (the logits, claimed while the last
// layer runs) and the workers between the steps of one window, while the caller picks the next
// token, wait a few hundred microseconds. Yielding rather than spinning leaves the processor to
// any other thread that has work, the one waited for included.
constexpr auto kPatience = std::chrono::milliseconds(1);
// How often the shared pool looks at what other programs leave free: a look costs tens of
// microseconds, and the kernel counts the processors' time in ticks of 10 ms, so a shorter period
// would see little more than rounding.
constexpr auto kLoadPeriod = std::chrono::milliseconds(100);

// Between two looks at a flag another thread sets: lets the sibling hyperthread run.
void relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

// Waits until done() holds: spins for `spin`, then yields between looks until kPatience has
// passed. False if it still does not hold then, for the caller to sleep.
template <typename Done>
bool waitAwake(Done done, std::chrono::microseconds spin) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    for (unsigned n = 1; !done(); ++n) {
        if ((n & 63u) == 0 && Clock::now() - start > spin) {
            while (!done()) {
                if (Clock::now() - start > kPatience)
                    return false;
                std::this_thread::yield();
            }
            return true;
        }
        relax();
    }
    return true;
}

}  // namespace

void WorkerPool::awaitNonZero(const std::atomic<std::uint32_t>& flag) {
    const auto open = [&] { return flag.load(std::memory_order_acquire) != 0; };
    if (open() || waitAwake(open, kAwaitSpin))
        return;
    while (!open())
        flag.wait(0, std::memory_order_acquire);
}

std::size_t WorkerPool::allowedProcessors() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        if (count > 0)
            return static_cast<std::size_t>(count);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

WorkerPool& WorkerPool::shared() {
    static WorkerPool pool(
        allowedProcessors(),
        LoadFollowing{[free = std::make_shared<FreeProcessors>()] { return free->sample(); },
                      kLoadPeriod});
    return pool;
}

std::size_t WorkerPool::activeFor(double free, std::size_t current, std::size_t most) {
    // Never fewer than half: on a machine busier than its processors, as while a build runs,
    // each thread is a share of their time, and the others' load comes and goes between the
    // scheduler's slices; fewer threads would give the share away.
    const std::size_t least = std::max<std::size_t>(1, most / 2);
    const auto rounded = static_cast<std::size_t>(std::max(0.0, std::round(free)));
    const std::size_t target = std::clamp(rounded, least, std::max(least, most));
    if (target > current && free < static_cast<double>(current) + 0.75)
        return current;
    return target;
}

WorkerPool::WorkerPool(std::size_t participants) : WorkerPool(participants, LoadFollowing{}) {}

WorkerPool::WorkerPool(std::size_t participants, LoadFollowing following)
    : following_(std::move(following)) {
    active_.store(static_cast<std::uint32_t>(std::max<std::size_t>(participants, 1)));
    free_.store(active_.load());
    // Workers start from the generation of construction, not from whatever they read when they
    // first run: a worker scheduled late must still notice every job and the shutdown.
    const std::uint32_t initial = generation_.load();
    for (std::size_t i = 1; i < participants; ++i) {
        workers_.emplace_back(
            [this, i, initial] { workerLoop(static_cast<std::uint32_t>(i), initial); });
    }
}

WorkerPool::~WorkerPool() {
    stop_.store(true);
    active_.store(kClosed);
    active_.notify_all();
    generation_.fetch_add(1);
    generation_.notify_all();
    for (auto& w : workers_)
        w.join();
}

void WorkerPool::drain(std::uint64_t seen) {
    // Every access is sequentially consistent: a worker that read the job's fields and then won
    // the compare-exchange on the still-open generation is guaranteed to have read that job's
    // fields, because the caller closes `state_` before it writes the next job's.
    for (;;) {
        std::uint64_t s = state_.load();
        if ((s >> 32) != (seen >> 32))
            return;
        const auto index = static_cast<std::uint32_t>(s);
        void* body = body_.load();
        const Trampoline call = call_.load();
        if (index >= tasks_.load())
            return;
        if (!state_.compare_exchange_weak(s, s + 1))
            continue;
        invoke(call, body, index);
        // The caller may sleep on the count once it has waited long.
        if (done_.fetch_add(1) + 1 == tasks_.load())
            done_.notify_all();
    }
}

void WorkerPool::invoke(Trampoline call, void* body, std::size_t index) {
    try {
        call(body, index);
    } catch (...) {
        std::lock_guard<std::mutex> lock(errorMutex_);
        if (!error_)
            error_ = std::current_exception();
    }
}

void WorkerPool::workerLoop(std::uint32_t index, std::uint32_t seen) {
    for (;;) {
        // Left out of the jobs: asleep until taken in again, without a look at any job.
        for (std::uint32_t a = active_.load(); index >= a; a = active_.load())
            active_.wait(a);
        // Left out while it waits, it goes back to sleep at once rather than after its patience.
        const auto moved = [&] {
            return generation_.load(std::memory_order_acquire) != seen ||
                   index >= active_.load(std::memory_order_relaxed);
        };
        if (!waitAwake(moved, kSpin)) {
            while (!moved())
                generation_.wait(seen);
        }
        // Generation first, then the stop flag: the destructor sets the flag before it moves the
        // generation on, so a worker that sees the final generation also sees the flag.
        seen = generation_.load();
        if (stop_.load())
            return;
        if (index < active_.load())
            drain(static_cast<std::uint64_t>(seen) << 32);
    }
}

void WorkerPool::run(std::size_t tasks, void* body, Trampoline call, bool dependent) {
    const auto serial = [&] {
        std::exception_ptr first;
        for (std::size_t i = 0; i < tasks; ++i) {
            try {
                call(body, i);
            } catch (...) {
                if (!first)
                    first = std::current_exception();
            }
        }
        if (first)
            std::rethrow_exception(first);
    };
    if (tasks <= 1 || workers_.empty() || tasks >= kClosed) {
        serial();
        return;
    }
    std::unique_lock<std::mutex> lock(caller_, std::try_to_lock);
    if (!lock.owns_lock()) {
        serial();
        return;
    }
    if (dependent) {
        followLoad();  // only the decoder step keeps to the free processors
    }
    const std::uint32_t limit =
        dependent ? free_.load() : static_cast<std::uint32_t>(participants());
    // The workers left out go to sleep at once.
    const std::uint32_t before = active_.load();
    if (limit != before) {
        active_.store(limit);
        if (limit > before)
            active_.notify_all();
    }
    if (limit <= 1) {
        serial();
        return;
    }
    const auto count = static_cast<std::uint32_t>(tasks);
    const std::uint64_t generation = (state_.load() >> 32) + 1;
    body_.store(body);
    call_.store(call);
    tasks_.store(count);
    done_.store(0);
    state_.store(generation << 32);
    generation_.store(static_cast<std::uint32_t>(generation));
    generation_.notify_all();

    drain(generation << 32);
    // A worker holding the last task may have been preempted: the caller gives its processor
    // away while it waits, and sleeps once the wait is long.
    const auto finished = [&] { return done_.load() == count; };
    if (!waitAwake(finished, kAwaitSpin)) {
        for (std::uint32_t d = done_.load(); d != count; d = done_.load())
            done_.wait(d);
    }
    state_.store((generation << 32) | kClosed);
    std::exception_ptr error;
    {
        std::lock_guard<std::mutex> errorLock(errorMutex_);
        error = std::exchange(error_, nullptr);
    }
    if (error)
        std::rethrow_exception(error);
}

void WorkerPool::followLoad() {
    if (!following_.freeProcessors)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastLook_ < following_.period)
        return;
    lastLook_ = now;
    const std::optional<double> free = following_.freeProcessors();
    if (!free)
        return;
    free_.store(static_cast<std::uint32_t>(activeFor(*free, free_.load(), participants())));
}

}  // namespace ml::whisper
