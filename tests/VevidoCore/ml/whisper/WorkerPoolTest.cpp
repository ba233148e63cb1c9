#include "WorkerPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "FreeProcessors.h"

namespace {

using ml::whisper::WorkerPool;

TEST(WorkerPool, EveryTaskRunsExactlyOnceAcrossManyJobs) {
    WorkerPool pool(4);
    EXPECT_EQ(pool.participants(), 4u);
    // Many short jobs back to back: a worker that wakes late must never run a task of the next
    // job with the previous job's body, or run a task twice.
    for (std::size_t job = 0; job < 3000; ++job) {
        const std::size_t tasks = job % 37;
        std::vector<std::atomic<int>> runs(tasks);
        pool.run(tasks, [&](std::size_t i) { runs[i].fetch_add(1); });
        for (std::size_t i = 0; i < tasks; ++i)
            ASSERT_EQ(runs[i].load(), 1) << job << "/" << i;
    }
}

TEST(WorkerPool, ConcurrentCallersAllFinish) {
    WorkerPool pool(3);
    std::vector<std::thread> callers;
    std::vector<long> sums(4, 0);
    for (std::size_t c = 0; c < 4; ++c) {
        callers.emplace_back([&, c] {
            for (int job = 0; job < 200; ++job) {
                std::vector<std::atomic<long>> parts(50);
                pool.run(50, [&](std::size_t i) { parts[i] = static_cast<long>(i); });
                for (auto& p : parts)
                    sums[c] += p.load();
            }
        });
    }
    for (auto& t : callers)
        t.join();
    for (long s : sums)
        EXPECT_EQ(s, 200L * (49 * 50 / 2));
}

TEST(WorkerPool, TheFirstExceptionReachesTheCallerAfterTheOtherTasks) {
    WorkerPool pool(4);
    for (const std::size_t tasks : {1u, 64u}) {
        std::atomic<int> ran{0};
        EXPECT_THROW(pool.run(tasks,
                              [&](std::size_t i) {
                                  ran.fetch_add(1);
                                  if (i == tasks - 1)
                                      throw std::runtime_error("task failed");
                              }),
                     std::runtime_error);
        EXPECT_EQ(ran.load(), static_cast<int>(tasks));
    }
    std::atomic<int> ran{0};
    pool.run(10, [&](std::size_t) { ran.fetch_add(1); });  // still usable
    EXPECT_EQ(ran.load(), 10);
}

TEST(WorkerPool, JobsWithWaitingTasksTakeAsManyParticipantsAsProcessorsAreFree) {
    // What other programs leave free, one look per job (nothing: the pool cannot tell).
    const std::vector<std::optional<double>> looks = {8.0, 1.2, 2.0, 2.6,          3.8,
                                                      0.1, 4.0, 2.2, std::nullopt, 3.0};
    std::size_t look = 0;
    // Three participants: never fewer than one.
    WorkerPool pool(
        3, WorkerPool::LoadFollowing{[&] { return looks[look / 2]; }, std::chrono::nanoseconds(0)});
    std::size_t expected = 3;
    for (; look < 2 * looks.size(); ++look) {
        // Jobs with waiting tasks, each after a job of every participant: the workers left out
        // wake for the one and sleep again for the other.
        const bool dependent = look % 2 == 1;
        if (dependent && looks[look / 2])
            expected = WorkerPool::activeFor(*looks[look / 2], expected, 3);
        std::mutex mutex;
        std::set<std::thread::id> threads;
        std::vector<std::atomic<int>> runs(64);
        std::vector<std::size_t> order;
        auto task = [&](std::size_t i) {
            runs[i].fetch_add(1);
            std::lock_guard<std::mutex> lock(mutex);
            threads.insert(std::this_thread::get_id());
            order.push_back(i);
        };
        if (dependent) {
            pool.runDependent(runs.size(), task);
        } else {
            pool.run(runs.size(), task);
        }
        for (const auto& r : runs)
            ASSERT_EQ(r.load(), 1) << look;
        if (!dependent)
            continue;
        EXPECT_EQ(pool.active(), expected) << look;
        EXPECT_LE(threads.size(), expected) << look;
        if (expected == 1) {
            // The calling thread alone, in order: the tasks that wait on earlier ones may.
            EXPECT_EQ(threads, std::set{std::this_thread::get_id()});
            EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
        }
    }
}

TEST(WorkerPool, ParticipantsFollowTheFreeProcessorsRounded) {
    struct Case {
        double free;
        std::size_t current, expected;
    };
    for (const Case& c : std::vector<Case>{
             {4.0, 8, 4},   // half the processors taken by others
             {4.4, 5, 4},   // fewer at once
             {0.2, 5, 4},   // never fewer than half
             {4.7, 4, 4},   // a little more than a processor's half: not yet
             {4.8, 4, 5},   // well past it
             {7.6, 4, 8},   // all at once
             {11.0, 8, 8},  // never more than the pool has
         }) {
        EXPECT_EQ(WorkerPool::activeFor(c.free, c.current, 8), c.expected)
            << c.free << " from " << c.current;
    }
}

TEST(FreeProcessors, OthersTimeOnTheAllowedProcessorsIsNotFree) {
    // user nice system idle iowait irq softirq steal: processors 0 and 2 of 4 are ours.
    const char* before =
        "cpu  9 9 9 9 9 9 9 9 0 0\n"
        "cpu0 100 0 100 700 100 0 0 0 0 0\n"
        "cpu1 100 0 100 800 0 0 0 0 0 0\n"
        "cpu2 50 50 0 900 0 0 0 0 0 0\n"
        "cpu3 100 0 100 800 0 0 0 0 0 0\n"
        "intr 123 4 5 6\n";
    // Over 100 ticks each: processor 0 busy 60 (and waiting for input 20), processor 2 busy
    // 40 of which 10 stolen by the host; processor 1 wholly busy, but not ours.
    const char* after =
        "cpu  9 9 9 9 9 9 9 9 0 0\n"
        "cpu0 140 0 120 720 120 0 0 0 0 0\n"
        "cpu1 200 0 100 800 0 0 0 0 0 0\n"
        "cpu2 70 50 10 960 0 0 0 10 0 0\n"
        "cpu3 100 0 100 900 0 0 0 0 0 0\n"
        "intr 456 4 5 6\n";
    const std::vector<bool> allowed = {true, false, true};
    const auto first = ml::whisper::processorTimes(before, allowed);
    const auto second = ml::whisper::processorTimes(after, allowed);
    EXPECT_EQ(second.processors, 2u);
    EXPECT_EQ(second.total - first.total, 200u);
    EXPECT_EQ(second.busy - first.busy, 100u);
    // Busy 100 of 200 ticks: one processor's worth free, and this process's own time on top.
    EXPECT_DOUBLE_EQ(*ml::whisper::freeBetween(first, second, 0), 1.0);
    EXPECT_DOUBLE_EQ(*ml::whisper::freeBetween(first, second, 50), 1.5);
    EXPECT_DOUBLE_EQ(*ml::whisper::freeBetween(first, second, 150), 2.0);
    EXPECT_FALSE(ml::whisper::freeBetween(first, first, 0));  // no tick passed
    EXPECT_FALSE(
        ml::whisper::freeBetween(first, ml::whisper::processorTimes(after, {true, true, true}), 0));

    // And this machine's own, once a tick has passed.
    ml::whisper::FreeProcessors machine;
    std::optional<double> free;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!free && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        free = machine.sample();
    }
    ASSERT_TRUE(free);
    EXPECT_GE(*free, 0.0);
    EXPECT_LE(*free, static_cast<double>(WorkerPool::allowedProcessors()));
}

}  // namespace
