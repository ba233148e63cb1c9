/*
 * Splits an audio buffer into index ranges no longer than a maximum chunk length, cutting inside
 * silences that a voice activity detector finds. cut walks each seek clip, or the whole audio when
 * none are given, and asks splitPoint for a cut in every full-length window until the rest of the
 * clip fits. splitPoint reads the window's second half into a scratch buffer that is reused across
 * calls, and cuts at the middle of the longest silent run.
 */
#include "rararozuvu/audio/VADAudioChunker.h"

#include <algorithm>

#include "rararozuvu/audio/EnergyVAD.h"
#include "rararozuvu/results/WhisperError.h"

namespace rararozuvu {

// A null detector is replaced by an energy-based one, so vad_ is never null afterwards.
VADAudioChunker::VADAudioChunker(std::int64_t windowPadding,
                                 std::shared_ptr<const VoiceActivityDetector> vad)
    : windowPadding_(windowPadding),
      vad_(vad ? std::move(vad) : std::make_shared<const EnergyVAD>()) {}

std::int64_t VADAudioChunker::splitPoint(AudioSource& audio, std::int64_t startIndex,
                                         std::int64_t endIndex, std::vector<float>& half) const {
    if (endIndex <= startIndex) {
        return endIndex;
    }
    // Only the second half of the window is searched, so no piece comes out shorter than half a
    // window.
    const std::int64_t mid = startIndex + (endIndex - startIndex) / 2;
    audio.read(mid, endIndex - mid, half);
    const std::vector<bool> activity = vad_->voiceActivity(half);
    const std::optional<IndexRange> silence = VoiceActivityDetector::findLongestSilence(activity);
    if (!silence) {
        return endIndex;
    }
    // Silence comes in frames: with mid 240000, silent frames 10 to 30 and 1600-sample frames, the
    // cut lands at 240000 + 20 * 1600 = 272000.
    const std::int64_t middleFrame =
        silence->startIndex + (silence->endIndex - silence->startIndex) / 2;
    return std::min(mid + middleFrame * vad_->frameLengthSamples(), endIndex);
}

std::vector<IndexRange> VADAudioChunker::chunkRanges(std::span<const float> audioArray,
                                                     std::int64_t maxChunkLength,
                                                     std::span<const IndexRange> seekClips) const {
    ArrayAudioSource audio(audioArray);
    return cut(audio, maxChunkLength, seekClips);
}

std::vector<IndexRange> VADAudioChunker::cut(AudioSource& audio, std::int64_t maxChunkLength,
                                             std::span<const IndexRange> seekClips) const {
    const std::int64_t count = audio.sampleCount();
    // Audio that fits in one chunk comes back whole, and the seek clips are not checked.
    if (count <= maxChunkLength) {
        return {IndexRange{0, count}};
    }
    const IndexRange wholeAudio{0, count};
    if (seekClips.empty()) {
        seekClips = std::span<const IndexRange>(&wholeAudio, 1);
    }
    std::vector<IndexRange> chunks;
    std::vector<float> half;
    for (const IndexRange& clip : seekClips) {
        // A clip no longer than the padding passes even with its start outside the audio.
        if (clip.startIndex < clip.endIndex - windowPadding_ &&
            (clip.startIndex < 0 || clip.startIndex >= count)) {
            throw WhisperError::audioProcessingFailed("startIndex is outside the buffer size");
        }
        // A clip may reach past the audio; its pieces stop where the samples do.
        const std::int64_t clipEnd = std::min(clip.endIndex, count);
        const std::size_t firstOfClip = chunks.size();
        std::int64_t seek = std::max<std::int64_t>(clip.startIndex, 0);
        while (seek < clipEnd - windowPadding_) {
            const std::int64_t chunkEnd = seek + maxChunkLength < clipEnd
                                              ? splitPoint(audio, seek, seek + maxChunkLength, half)
                                              : clipEnd;
            // Stops a window that makes no progress, such as one with a non-positive maximum
            // length, from looping forever.
            if (chunkEnd <= seek) {
                break;
            }
            chunks.push_back({seek, chunkEnd});
            seek = chunkEnd;
        }
        // The clip's tail, too short to start a piece of its own, still has to be heard.
        if (chunks.size() > firstOfClip) {
            // With clipEnd 1000 and padding 100, a loop that stops at seek 950 stretches the last
            // piece to 1000, so it can exceed the maximum by up to the padding.
            chunks.back().endIndex = std::max(chunks.back().endIndex, clipEnd);
        } else if (seek < clipEnd) {
            chunks.push_back({seek, clipEnd});
        }
    }
    return chunks;
}

}  // namespace rararozuvu
