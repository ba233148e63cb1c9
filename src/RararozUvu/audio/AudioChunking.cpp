/*
 * Cuts long audio into ranges at voice-activity boundaries and merges per-range transcriptions
 * back onto the timeline of the whole audio. findChunks returns sample ranges read from an audio
 * source, and chunkAll copies those ranges out of an in-memory array. updateSeekOffsetsForResults
 * then shifts each range's segments by its start, converted to seconds at 16 kHz, and passes over
 * ranges whose transcription failed.
 */
#include "rararozuvu/audio/AudioChunking.h"

#include <fmt/format.h>

#include "rararozuvu/audio/SeekClips.h"
#include "rararozuvu/audio/VADAudioChunker.h"
#include "rararozuvu/results/TranscriptionUtilities.h"
#include "vevidocore/Logging.h"

namespace rararozuvu {

std::vector<IndexRange> VADAudioChunker::findChunks(
    AudioSource& audio, std::int64_t maxChunkLength,
    const std::optional<DecodingOptions>& decodeOptions) const {
    const std::int64_t count = audio.sampleCount();
    // Audio that fits in one chunk is returned as a single range covering all of it, with no
    // detection run.
    if (count <= maxChunkLength)
        return {IndexRange{0, count}};

    const std::vector<IndexRange> clips =
        prepareSeekClips(decodeOptions.value_or(DecodingOptions()), count);
    std::vector<IndexRange> ranges = cut(audio, maxChunkLength, clips);
    for (const IndexRange& range : ranges) {
        vevidocore::Logging::debug(fmt::format("Found chunk from {:.2f} to {:.2f}",
                                               static_cast<double>(range.startIndex) / 16000.0,
                                               static_cast<double>(range.endIndex) / 16000.0));
    }
    return ranges;
}

std::vector<AudioChunk> VADAudioChunker::chunkAll(
    const std::vector<float>& audioArray, std::int64_t maxChunkLength,
    const std::optional<DecodingOptions>& decodeOptions) {
    if (static_cast<std::int64_t>(audioArray.size()) <= maxChunkLength)
        return {AudioChunk{0, audioArray}};
    ArrayAudioSource audio(audioArray);
    std::vector<AudioChunk> chunks;
    for (const IndexRange& range : findChunks(audio, maxChunkLength, decodeOptions)) {
        chunks.push_back(
            {range.startIndex, std::vector<float>(audioArray.begin() + range.startIndex,
                                                  audioArray.begin() + range.endIndex)});
    }
    return chunks;
}

TranscriptionResults AudioChunking::updateSeekOffsetsForResults(
    const std::vector<TranscriptionOutcome>& chunkedResults,
    const std::vector<AudioChunk>& audioChunks) {
    TranscriptionResults merged;
    // Outcomes and chunks are paired by index, up to the shorter of the two lists.
    for (std::size_t k = 0; k < chunkedResults.size() && k < audioChunks.size(); ++k) {
        const TranscriptionOutcome& outcome = chunkedResults[k];
        if (outcome.isFailure()) {
            vevidocore::Logging::debug(
                fmt::format("Error transcribing chunk {}: {}", k, outcome.errorDescription()));
            continue;
        }
        // Example: a chunk starting at sample 480000 gives an offset of 30.0 seconds.
        const float offset = static_cast<float>(audioChunks[k].seekOffsetIndex) / 16000.0f;
        for (const auto& result : outcome.get()) {
            // The results are changed through their shared pointers, so the objects held by the
            // outcomes carry the shifted timings too.
            result->modifySegments([offset](std::vector<TranscriptionSegment>& segments) {
                for (TranscriptionSegment& segment : segments) {
                    segment = TranscriptionUtilities::updateSegmentTimings(segment, offset);
                }
            });
            result->setSeekTime(offset);
            merged.push_back(result);
        }
    }
    return merged;
}

}  // namespace rararozuvu
