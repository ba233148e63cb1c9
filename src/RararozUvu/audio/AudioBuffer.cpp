/*
 * Keeps audio samples per channel in growable stores, and copies frames between buffers of the
 * same format. Each channel's Samples starts in an ordinary vector and moves to page-backed memory
 * once it reaches the paged size; after that it stays paged even if it shrinks. AudioBuffer holds
 * one Samples per channel and keeps every channel at its frame length, which never exceeds the
 * frame capacity given at construction.
 */
#include "rararozuvu/audio/AudioBuffer.h"

#include <algorithm>
#include <cstring>

#include "vevidocore/Logging.h"

namespace rararozuvu {

using vevidocore::Logging;

namespace {

// Samples from this count up (256 KiB) live in pages of their own.
constexpr std::size_t kPagedSamples = std::size_t{1} << 16;

}  // namespace

// Resizing first means the paged-or-small choice is made by the same rule as for any other growth.
AudioBuffer::Samples::Samples(const Samples& other) {
    resize(other.size_);
    if (size_ != 0)
        std::memcpy(data(), other.data(), size_ * sizeof(float));
}

// A temporary copy is built and moved in, so a failed copy leaves this object unchanged.
AudioBuffer::Samples& AudioBuffer::Samples::operator=(const Samples& other) {
    if (this != &other)
        *this = Samples(other);
    return *this;
}

void AudioBuffer::Samples::resize(std::size_t count) {
    // Once the large store is in use this branch is skipped, so a paged store shrunk below the
    // paged size stays paged.
    if (large_.empty() && count < kPagedSamples) {
        // Grown by doubling up to the paged size, never past it.
        if (count > small_.capacity())
            small_.reserve(std::min(std::max(count, 2 * small_.capacity()), kPagedSamples));
        small_.resize(count);
    } else if (count > large_.size()) {
        // Grown by doubling, as a vector grows; the new pages start zeroed, and the room beyond
        // `count` takes memory only once it is written.
        ml::PageArray<float> grown(std::max(count, 2 * large_.size()), count);
        if (size_ != 0)
            std::memcpy(grown.data(), data(), size_ * sizeof(float));
        large_ = std::move(grown);
        // The small vector is replaced, not cleared, so its memory is released.
        small_ = std::vector<float>();
    } else if (count > size_) {
        // Within the existing pages, regrowth after a shrink must zero the frames left over from
        // before; a shrink only lowers size_.
        std::fill(large_.data() + size_, large_.data() + count, 0.0f);
    }
    size_ = count;
}

void AudioBuffer::Samples::append(const float* first, std::size_t count) {
    const std::size_t at = size_;
    // resize zero-fills the new tail, which the copy then overwrites.
    resize(at + count);
    if (count != 0)
        std::memcpy(data() + at, first, count * sizeof(float));
}

AudioBuffer::AudioBuffer(AudioFormat format, std::uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity), channels_(format.channelCount) {}

void AudioBuffer::setFrameLength(std::uint32_t frames) {
    // Lengths past the capacity are clamped; every channel is resized, so new frames read as zero.
    frameLength_ = std::min(frames, frameCapacity_);
    for (Samples& samples : channels_) {
        samples.resize(frameLength_);
    }
}

std::span<float> AudioBuffer::channel(std::uint32_t index) {
    // at() throws std::out_of_range for a channel index past the format's channel count.
    Samples& samples = channels_.at(index);
    return {samples.data(), samples.size()};
}

std::span<const float> AudioBuffer::channel(std::uint32_t index) const {
    const Samples& samples = channels_.at(index);
    return {samples.data(), samples.size()};
}

bool AudioBuffer::appendContents(const AudioBuffer& source, std::uint32_t startingFrame,
                                 std::uint32_t frameCount) {
    if (source.format_ != format_) {
        Logging::debug("Format mismatch");
        return false;
    }
    // The sum is taken in 64 bits, so a start near the 32-bit limit cannot wrap around and pass
    // the check.
    if (std::uint64_t{startingFrame} + frameCount > source.frameLength_) {
        Logging::error("Insufficient audio in buffer");
        return false;
    }
    std::uint32_t count = frameCount;
    // Example: capacity 100, length 90, 20 frames asked gives 10 appended, and the call still
    // returns true.
    if (count > frameCapacity_ - frameLength_) {
        Logging::debug("Insufficient space in buffer, reducing frame count to fit");
        count = frameCapacity_ - frameLength_;
    }
    for (std::uint32_t c = 0; c < channels_.size(); ++c) {
        channels_[c].append(source.channels_[c].data() + startingFrame, count);
    }
    frameLength_ += count;
    return true;
}

}  // namespace rararozuvu
