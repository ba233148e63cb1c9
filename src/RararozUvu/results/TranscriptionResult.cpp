/*
 * Holds one transcription's text, segments, language, timings and optional seek time, and turns
 * them into debug logs, a timing report and JSON. Each field sits in a wrapper read either through
 * an accessor or, in `toJson`, through `withValue` with a callback. `fromJson` needs every key
 * that `toJson` writes, including `seekTime`, so a result read back has the same fields.
 * `allWords` joins the word timings of every segment.
 */
#include "rararozuvu/results/TranscriptionResult.h"

#include <fmt/format.h>

#include <cmath>

#include "RecordCoding.h"
#include "vevidocore/Logging.h"

namespace rararozuvu {

namespace {

using vevidocore::Logging;

// printf-style fixed notation; an undefined value reads "nan" whatever its sign bit.
std::string fixed(double value, int places) {
    if (std::isnan(value)) {
        return "nan";
    }
    return fmt::format("{:.{}f}", value, places);
}

// The report lists stage times in a fixed order, then load times and rates. Stage times are scaled
// by 1000 before they are passed to `formatTimeWithPercentage`, and the reference total is the
// larger of the decoding loop and the full pipeline.
std::string timingReport(const TranscriptionTimings& t,
                         const std::vector<TranscriptionSegment>& segments) {
    // Taking the larger value keeps the reference at or above the decoding loop's own time even
    // when the full-pipeline time is smaller.
    const double full = std::max(t.decodingLoop, t.fullPipeline) * 1000;
    const auto stage = [full](double time, double runs) {
        return Logging::formatTimeWithPercentage(time, runs, full);
    };
    // Counts every token across all segments for the "Total Tokens" line; an empty segment list
    // gives 0.
    std::int64_t totalTokens = 0;
    for (const TranscriptionSegment& segment : segments) {
        totalTokens += static_cast<std::int64_t>(segment.tokens.size());
    }
    // For example, a 5 s pipeline over 20 s of audio gives 0.250 here and a speed factor of 4.000.
    // Zero audio seconds gives an infinity, or NaN when the pipeline time is also zero, which
    // `fixed` prints as "nan".
    const double realTimeFactor = t.fullPipeline / t.inputAudioSeconds;
    std::string report;
    report += "---- Transcription Timings ----\nAudio Load:          " + stage(t.audioLoading, 1);
    report += "\nAudio Processing:    " + stage(t.audioProcessing, t.totalAudioProcessingRuns);
    report += "\nMels:                " + stage(t.logmels, t.totalLogmelRuns);
    report += "\nEncoding:            " + stage(t.encoding, t.totalEncodingRuns);
    report += "\nMatrices Init:       " + stage(t.decodingInit, 1);
    report += "\nPrefill:             " + stage(t.prefill, 1);
    report += "\nDecoding:            " + stage(t.decodingPredictions, t.totalDecodingLoops);
    report += "\nNon-inference:       " + stage(t.decodingNonPrediction, t.totalDecodingLoops);
    report += "\n- Logit Filtering:   " + stage(t.decodingFiltering, t.totalDecodingLoops);
    report += "\n- Sampling:          " + stage(t.decodingSampling, t.totalDecodingLoops);
    report += "\n- Kv Caching:        " + stage(t.decodingKvCaching, t.totalKVUpdateRuns);
    report +=
        "\n- Word Timestamps:   " + stage(t.decodingWordTimestamps, t.totalTimestampAlignmentRuns);
    // Word-timestamp time is subtracted here because the windowing time includes it, so the two
    // lines do not count the same time twice.
    report += "\n- Windowing:         " +
              stage(t.decodingWindowing - t.decodingWordTimestamps, t.totalDecodingWindows);
    report += "\nFallbacks:           " + stage(t.decodingFallback, t.totalDecodingFallbacks);
    report += "\nDecoding Full Loop:  " + stage(t.decodingLoop, t.totalDecodingLoops);
    report += "\n-------------------------------\nModel Load Time:               " +
              fixed(t.modelLoading, 2);
    report += " seconds\n- Prewarm:                     " + fixed(t.prewarmLoadTime, 2);
    report += " seconds\n- Encoder:                     " + fixed(t.encoderLoadTime, 2);
    report += " seconds\n- Decoder:                     " + fixed(t.decoderLoadTime, 2);
    report += " seconds\n- Tokenizer:                   " + fixed(t.tokenizerLoadTime, 2);
    report += " seconds\nInference Duration (Global):   " + fixed(t.fullPipeline, 2);
    // The per-window average divides by the number of audio-processing runs, which is also the
    // figure printed as "Audio Windows".
    report += " seconds\n- Decoding Loop (Avg/window):  " +
              fixed(t.decodingLoop / t.totalAudioProcessingRuns, 2);
    report += " seconds\n- Audio Windows:               " + fixed(t.totalAudioProcessingRuns, 2);
    report += "\nTime to first token:           " + fixed(t.firstTokenTime - t.pipelineStart, 2);
    report += " seconds\nTotal Tokens:                  " + std::to_string(totalTokens);
    // This rate divides the number of decoding loops by the full-pipeline seconds; it does not use
    // the token total computed above.
    report += "\nTokens per Second:             " + fixed(t.totalDecodingLoops / t.fullPipeline, 2);
    report += " tok/s\nReal Time Factor:              " + fixed(realTimeFactor, 3);
    report += "\nSpeed Factor:                  " + fixed(1 / realTimeFactor, 3);
    report += "\nFallbacks:                     " +
              vevidocore::detail::renderFloatingPoint(t.totalDecodingFallbacks);
    return report;
}

}  // namespace

TranscriptionResult::TranscriptionResult(std::string text,
                                         std::vector<TranscriptionSegment> segments,
                                         std::string language, TranscriptionTimings timings,
                                         std::optional<float> seekTime)
    : text_(std::move(text)),
      segments_(std::move(segments)),
      language_(std::move(language)),
      timings_(timings),
      seekTime_(seekTime) {}

// Logs the segments from one copy taken through the accessor, with each segment's index and its
// start and end to two places.
void TranscriptionResult::logSegments() const {
    const std::vector<TranscriptionSegment> all = segments();
    for (std::size_t i = 0; i < all.size(); ++i) {
        const TranscriptionSegment& s = all[i];
        Logging::debug(fmt::format("[Segment {}] [{} --> {}] {}", i, fixed(s.start, 2),
                                   fixed(s.end, 2), s.text));
    }
}

void TranscriptionResult::logTimings() const {
    // One copy of each field, so the lines of one report agree with each other.
    Logging::info(timingReport(timings(), segments()));
}

// Writes the keys in a fixed order: text, segments, language, timings, seekTime. Each value is
// read inside its field's `withValue` callback, and the nested writers are called in sequence on
// the same object.
std::string TranscriptionResult::toJson() const {
    json::Writer writer;
    writer.startObject();
    writer.key("text");
    text_.withValue([&](const std::string& text) { writer.value(text); });
    writer.key("segments");
    segments_.withValue(
        [&](const std::vector<TranscriptionSegment>& segments) { json::write(writer, segments); });
    writer.key("language");
    language_.withValue([&](const std::string& language) { writer.value(language); });
    writer.key("timings");
    timings_.withValue([&](const TranscriptionTimings& timings) { json::write(writer, timings); });
    writer.key("seekTime");
    // An absent seek time is written as JSON null rather than being left out, because `fromJson`
    // requires the key.
    seekTime_.withValue([&](const std::optional<float>& seekTime) {
        if (seekTime) {
            writer.value(*seekTime);
        } else {
            writer.null();
        }
    });
    writer.endObject();
    return writer.text();
}

// Reads the five keys that `toJson` writes. Any required key that is missing makes the `required`
// call fail, so no result is built from partial input.
std::shared_ptr<TranscriptionResult> TranscriptionResult::fromJson(std::string_view text) {
    const vevidocore::json::Document document = json::parse(text);
    const json::ObjectReader o(document, "TranscriptionResult");
    std::string resultText = json::readString(o.required("text"));
    std::vector<TranscriptionSegment> segments = json::readSegments(o.required("segments"));
    std::string language = json::readString(o.required("language"));
    const TranscriptionTimings timings = json::readTimings(o.required("timings"));
    // The key must be there, though its value may be null.
    if (!o.contains("seekTime")) {
        o.required("seekTime");
    }
    std::optional<float> seekTime;
    // `optional` yields a value only when one is there, so a null `seekTime` leaves the result
    // without a seek time.
    if (const json::Value* value = o.optional("seekTime")) {
        seekTime = json::readFloat(*value);
    }
    return std::make_shared<TranscriptionResult>(std::move(resultText), std::move(segments),
                                                 std::move(language), timings, seekTime);
}

// Concatenates the word timings of all segments in segment order and skips segments that have
// none; no segments or no words give an empty vector.
std::vector<WordTiming> TranscriptionResult::allWords() const {
    std::vector<WordTiming> words;
    for (const TranscriptionSegment& segment : segments()) {
        if (segment.words) {
            words.insert(words.end(), segment.words->begin(), segment.words->end());
        }
    }
    return words;
}

}  // namespace rararozuvu
