#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "templates/RenderLimits.h"

namespace templates {

// The account of one rendering's memory and work, against RenderLimits::maximumMemory and
// maximumWork.
//
// Memory is what the rendering holds at once: the storage of every text, array, object and
// function value it built, counted when the storage is made and given back when it goes
// (StorageCharge), and the texts it is writing, counted while one waits for another written
// inside it (TextInProgress). Values built before the rendering, its context, are not counted.
// Work is every byte the rendering built, plus the bytes of the large values its operations
// read: a step of a loop may copy or scan a text of tens of megabytes, so steps alone do not
// bound the time a rendering takes.
//
// Values are made deep inside operators and filters, which know nothing of the rendering, so
// the account is found through the thread: a rendering opens one for as long as it runs.
// Storage released on another thread, or after its rendering ended, gives nothing back.
class RenderBudget {
public:
    // Opens the account on this thread until it is destroyed. An account open before it (a
    // function called by a rendering that renders another template) waits meanwhile: the inner
    // rendering has limits of its own.
    explicit RenderBudget(const RenderLimits& limits) noexcept;
    ~RenderBudget();
    RenderBudget(const RenderBudget&) = delete;
    RenderBudget& operator=(const RenderBudget&) = delete;

    // The account open on this thread; null when no rendering runs on it.
    static RenderBudget* current() noexcept { return current_; }

    std::size_t held() const noexcept { return held_; }
    std::uint64_t work() const noexcept { return work_; }

    // Counts work on the open account, if any; fails past its limit.
    static void countWork(std::uint64_t bytes) {
        if (RenderBudget* budget = current_) {
            budget->addWork(bytes);
        }
    }
    // countWork() for an operation that reads `bytes` of a value. A read of less than
    // countedRead costs no more than evaluating the expression that asks for it, which the step
    // limit already bounds, so only larger ones are counted: the common case is a comparison.
    static constexpr std::size_t countedRead = 1024;
    static void countRead(std::size_t bytes) {
        if (bytes >= countedRead) [[unlikely]] {
            countWork(bytes);
        }
    }
    // countRead() for a pass of the Unicode library's normalisation, segmentation or case
    // rules, which takes as long as copying some sixteen times the bytes.
    static constexpr std::size_t unicodeReadCost = 16;
    static void countUnicodeRead(std::size_t bytes) {
        if (bytes >= countedRead) [[unlikely]] {
            countWork(std::uint64_t{bytes} * unicodeReadCost);
        }
    }

private:
    friend class StorageCharge;
    friend class TextInProgress;

    // Counts `bytes` held and as much work; fails past either limit, counting nothing. Inline:
    // every value the rendering makes passes here.
    void take(std::size_t bytes) {
        if (bytes > memoryLimit_ - held_ || bytes > workLimit_ - work_) [[unlikely]] {
            failTaking(bytes);
        }
        held_ += bytes;
        work_ += bytes;
    }
    void give(std::size_t bytes) noexcept { held_ -= bytes; }
    void addWork(std::uint64_t bytes);
    [[noreturn]] void failTaking(std::size_t bytes) const;
    // The account with this serial among the open ones on the thread, or null.
    static RenderBudget* find(std::uint64_t serial) noexcept;

    static inline thread_local constinit RenderBudget* current_ = nullptr;
    RenderBudget* enclosing_;
    std::uint64_t serial_;
    std::size_t held_ = 0;
    std::size_t memoryLimit_;
    std::uint64_t work_ = 0;
    std::uint64_t workLimit_;
    // The text being written (see TextInProgress) and how much of it `held_` counts.
    const std::string* writing_ = nullptr;
    std::size_t writingCounted_ = 0;
};

// What one block of value storage counts against the rendering that made it. A block made
// outside any rendering counts nothing.
class StorageCharge {
public:
    StorageCharge() noexcept = default;
    StorageCharge(const StorageCharge&) = delete;
    StorageCharge& operator=(const StorageCharge&) = delete;
    ~StorageCharge() {
        if (bytes_ != 0) {
            // Mostly the rendering that made the block lets go of it.
            RenderBudget* budget = RenderBudget::current_;
            if (budget != nullptr && budget->serial_ == serial_) [[likely]] {
                budget->give(bytes_);
            } else {
                release();
            }
        }
    }

    // Counts the block's `bytes` against the open account, if any; fails past its limits,
    // counting nothing.
    void take(std::size_t bytes) {
        if (RenderBudget* budget = RenderBudget::current_) {
            budget->take(bytes);
            serial_ = budget->serial_;
            bytes_ = bytes;
        }
    }
    // The block now holds `bytes` (it grew or shrank in place): the difference is counted
    // against the open account, which counts the whole block from now on when it was made
    // outside it (before it, or by another rendering). Fails past the limits, the count
    // unchanged.
    void resize(std::size_t bytes);
    // Whether the block counts against the open account already, or no account is open.
    bool countsHere() const noexcept {
        const RenderBudget* budget = RenderBudget::current_;
        return budget == nullptr || budget->serial_ == serial_;
    }

private:
    void release() noexcept;

    std::uint64_t serial_ = 0;
    std::size_t bytes_ = 0;
};

// Marks `text` as the text the rendering writes into, for as long as the object lives. The text
// written before it waits meanwhile, and its bytes count as held until it is written again: a
// rendering may nest captured blocks, macro results and joined texts, each up to the text limit,
// and the nesting must not multiply what it holds. The text being written is counted once it
// waits or becomes a value.
class TextInProgress {
public:
    explicit TextInProgress(const std::string& text);
    ~TextInProgress();
    TextInProgress(const TextInProgress&) = delete;
    TextInProgress& operator=(const TextInProgress&) = delete;

private:
    RenderBudget* budget_;
    const std::string* waiting_ = nullptr;
    std::size_t waitingCounted_ = 0;
};

}  // namespace templates
