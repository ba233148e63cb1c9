#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "LimitErrors.h"
#include "templates/RenderBudget.h"

namespace templates {

// A text a filter or method builds piece by piece: its storage counts against the memory and
// work of the rendering as it grows, and it never grows past the text limit. A filter whose
// output would outgrow either fails at the limit, not after building the whole output (which
// a small input with a large factor could make many times larger than the limit).
class TextBuilder {
public:
    explicit TextBuilder(std::size_t maximumLength) noexcept : maximumLength_(maximumLength) {}
    TextBuilder(const TextBuilder&) = delete;
    TextBuilder& operator=(const TextBuilder&) = delete;

    std::size_t size() const noexcept { return text_.size(); }
    bool empty() const noexcept { return text_.empty(); }
    std::string_view view() const noexcept { return text_; }
    char back() const { return text_.back(); }

    void append(std::string_view piece) {
        if (piece.size() > room_ - text_.size()) [[unlikely]] {
            grow(piece.size());
        }
        text_.append(piece);
    }
    void append(std::size_t count, char c) {
        if (count > room_ - text_.size()) [[unlikely]] {
            grow(count);
        }
        text_.append(count, c);
    }
    void push_back(char c) {
        if (text_.size() == room_) [[unlikely]] {
            grow(1);
        }
        text_.push_back(c);
    }
    // Room for `count` more bytes at once, when the caller knows what comes.
    void reserve(std::size_t count) {
        if (count > room_ - text_.size()) {
            grow(count);
        }
    }

    // The text, which stops counting here: the value made of it counts it from then on.
    std::string take() {
        std::string text = std::move(text_);
        text_.clear();
        room_ = 0;
        charge_.resize(0);
        return text;
    }

private:
    void grow(std::size_t more) {
        if (more > maximumLength_ - text_.size()) {
            checkTextLength(maximumLength_ + 1, RenderLimits{.maximumTextLength = maximumLength_});
        }
        const std::size_t needed = text_.size() + more;
        const std::size_t doubled = std::min(maximumLength_, 2 * text_.capacity());
        const std::size_t room =
            std::min(maximumLength_, std::max({needed, doubled, std::size_t{64}}));
        charge_.resize(room + 1);
        text_.reserve(room);
        room_ = room;
        // The storage may round up past what was asked: all of it counts.
        charge_.resize(text_.capacity() + 1);
    }

    std::string text_;
    // What grow() allowed: never past the limit, whatever the storage rounds up to.
    std::size_t room_ = 0;
    std::size_t maximumLength_;
    StorageCharge charge_;
};

}  // namespace templates
