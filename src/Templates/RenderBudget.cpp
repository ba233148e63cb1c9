#include "templates/RenderBudget.h"

#include <atomic>
#include <limits>

#include "templates/TemplateError.h"

namespace templates {

namespace {

// Serials tell the renderings apart, on every thread, for as long as the program runs: storage
// that outlives its rendering must never be given back to a later one.
std::uint64_t nextSerial() noexcept {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

[[noreturn]] void failMemory(std::size_t limit) {
    throw TemplateError::runtime("Rendering would hold more than the limit of " +
                                 std::to_string(limit) + " bytes");
}

[[noreturn]] void failWork(std::uint64_t limit) {
    throw TemplateError::runtime("Rendering exceeded the limit of " + std::to_string(limit) +
                                 " bytes built and read");
}

}  // namespace

RenderBudget::RenderBudget(const RenderLimits& limits) noexcept
    : enclosing_(current_),
      serial_(nextSerial()),
      memoryLimit_(limits.maximumMemory),
      workLimit_(limits.maximumWork == 0 ? std::numeric_limits<std::uint64_t>::max()
                                         : limits.maximumWork) {
    current_ = this;
}

RenderBudget::~RenderBudget() {
    current_ = enclosing_;
}

void RenderBudget::failTaking(std::size_t bytes) const {
    if (bytes > memoryLimit_ - held_) {
        failMemory(memoryLimit_);
    }
    failWork(workLimit_);
}

void RenderBudget::addWork(std::uint64_t bytes) {
    if (bytes > workLimit_ - work_) {
        failWork(workLimit_);
    }
    work_ += bytes;
}

RenderBudget* RenderBudget::find(std::uint64_t serial) noexcept {
    for (RenderBudget* budget = current_; budget != nullptr; budget = budget->enclosing_) {
        if (budget->serial_ == serial) {
            return budget;
        }
    }
    return nullptr;
}

void StorageCharge::resize(std::size_t bytes) {
    RenderBudget* budget = RenderBudget::current_;
    if (budget == nullptr) {
        return;
    }
    if (serial_ == budget->serial_) {
        if (bytes == bytes_) {
            return;
        }
        if (bytes > bytes_) {
            budget->take(bytes - bytes_);
        } else {
            budget->give(bytes_ - bytes);
        }
        bytes_ = bytes;
        return;
    }
    // Made before this rendering, or by another: it is this rendering that keeps it now.
    budget->take(bytes);
    if (bytes_ != 0) {
        release();
    }
    serial_ = budget->serial_;
    bytes_ = bytes;
}

void StorageCharge::release() noexcept {
    if (RenderBudget* budget = RenderBudget::find(serial_)) {
        budget->give(bytes_);
    }
}

TextInProgress::TextInProgress(const std::string& text) : budget_(RenderBudget::current_) {
    if (budget_ == nullptr) {
        return;
    }
    if (const std::string* waiting = budget_->writing_) {
        // The waiting text is counted as it stands; it does not grow until this one is done.
        const std::size_t capacity = waiting->capacity();
        if (capacity > budget_->writingCounted_) {
            budget_->take(capacity - budget_->writingCounted_);
            budget_->writingCounted_ = capacity;
        }
    }
    waiting_ = budget_->writing_;
    waitingCounted_ = budget_->writingCounted_;
    budget_->writing_ = &text;
    budget_->writingCounted_ = 0;
}

TextInProgress::~TextInProgress() {
    if (budget_ == nullptr) {
        return;
    }
    budget_->give(budget_->writingCounted_);
    budget_->writing_ = waiting_;
    budget_->writingCounted_ = waitingCounted_;
}

}  // namespace templates
