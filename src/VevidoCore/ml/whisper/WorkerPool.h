#pragma once

// The kernels' own fork-join pool. A decoder step is one job of many tasks of a few microseconds
// each, and steps follow one another closely, so workers spin briefly between jobs, then yield
// their processor between looks for up to a millisecond before they sleep, and a job is handed
// out through one atomic word rather than a queue. Whichever participant is free takes the next
// task, so a job's tasks go to the threads that are running.
//
// The pool shares the processors with other programs. A job whose tasks wait on one another (a
// decoder step) takes only as many participants as processors the others leave free, looked at
// every so often, though at least half, and the rest of the workers sleep meanwhile: a thread
// that shared a processor with a busy program would stop for the scheduler's time slice while it
// held a task that every other thread soon waits for. Other jobs take every participant: their
// tasks wait on nothing but the job's end, and on a busy machine each thread is a share of the
// processors' time.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace ml::whisper {

class WorkerPool {
public:
    // The process-wide pool with one participant per processor the process may run on (the
    // caller included): a process held to a few processors would otherwise start more threads
    // than it has processors, and a step's short loops would wait on threads that cannot run.
    // Started by the first window, not at model load: the command-line tool loads the audio
    // libraries on another thread beside the model, and a thread created while the dynamic loader
    // works waits for it to finish.
    // Its jobs with waiting tasks follow what other programs leave free of those processors.
    static WorkerPool& shared();

    // Where a pool learns how many processors' worth other programs leave free (nothing when it
    // cannot tell), and how long it goes between two looks.
    struct LoadFollowing {
        std::function<std::optional<double>()> freeProcessors;
        std::chrono::nanoseconds period{0};
    };

    // Without a source of free processors, every job takes every participant.
    // Otherwise the jobs of runDependent() take active() of them.
    explicit WorkerPool(std::size_t participants);
    WorkerPool(std::size_t participants, LoadFollowing following);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool();

    // The most participants a job takes.
    std::size_t participants() const { return workers_.size() + 1; }
    // The participants the next job of runDependent() takes: the free processors' worth as last
    // seen, rounded, at least half of participants() (and 1) and at most all.
    std::size_t active() const { return free_.load(std::memory_order_relaxed); }
    // The participants for `free` processors' worth, from `current`: more only once well past
    // the next whole processor, so that a figure near a half does not change them at every look.
    static std::size_t activeFor(double free, std::size_t current, std::size_t most);

    // The processors the calling thread may run on (at least 1).
    static std::size_t allowedProcessors();

    // Calls body(i) once for every i in [0, tasks) across the workers and the calling thread and
    // returns when all calls are done. When another thread is already running a job on this
    // pool, the tasks run on the calling thread instead of waiting. If a call throws, the other
    // calls still run and the first exception is rethrown here.
    template <typename F>
    void run(std::size_t tasks, F&& body) {
        run(tasks, &body, trampoline<F>(), false);
    }
    // The same for a job whose tasks wait on earlier tasks of the job (awaitNonZero): it takes
    // only as many participants as processors are free, since a task whose thread the scheduler
    // stops holds up every task that waits on it.
    template <typename F>
    void runDependent(std::size_t tasks, F&& body) {
        run(tasks, &body, trampoline<F>(), true);
    }

    // Returns once `flag` is not 0: spins for a few microseconds, then yields between looks for
    // up to a millisecond, then sleeps until whoever sets it calls flag.notify_all(), so that a
    // thread that holds what is waited for but was preempted gets the processor. For a task that
    // waits on tasks of the same job with smaller indices: those are claimed first, so they are
    // running or done, and the wait ends (in a job run on the calling thread alone, they are done).
    static void awaitNonZero(const std::atomic<std::uint32_t>& flag);

private:
    using Trampoline = void (*)(void*, std::size_t);
    template <typename F>
    static Trampoline trampoline() {
        using Body = std::remove_reference_t<F>;
        return [](void* b, std::size_t i) { (*static_cast<Body*>(b))(i); };
    }
    void run(std::size_t tasks, void* body, Trampoline call, bool dependent);
    void workerLoop(std::uint32_t index, std::uint32_t seen);
    // Updates free_ when a look at the load is due. Called with caller_ held.
    void followLoad();
    // Claims and runs tasks of the job published in `state`; false when it was no longer open.
    void drain(std::uint64_t seen);
    void invoke(Trampoline call, void* body, std::size_t index);

    static constexpr std::uint32_t kClosed = 0xffffffffu;

    std::vector<std::thread> workers_;
    std::mutex caller_;
    // High 32 bits: job generation; low 32 bits: next task index (kClosed between jobs).
    std::atomic<std::uint64_t> state_{kClosed};
    std::atomic<std::uint32_t> generation_{0};  // what sleeping workers wait on
    std::atomic<void*> body_{nullptr};
    std::atomic<Trampoline> call_{nullptr};
    std::atomic<std::uint32_t> tasks_{0};
    std::atomic<std::uint32_t> done_{0};
    std::atomic<bool> stop_{false};
    // The participants of the job under way: workers with an index (from 1) at or above it sleep
    // on it. Changed between jobs only.
    std::atomic<std::uint32_t> active_{1};
    std::atomic<std::uint32_t> free_{1};  // what active() returns, set by followLoad()
    LoadFollowing following_;
    std::chrono::steady_clock::time_point lastLook_{};
    std::mutex errorMutex_;
    std::exception_ptr error_;  // the first exception of the current job
};

}  // namespace ml::whisper
