/*
 * Masks half-precision logits so that sampled timestamp tokens keep their rules. filterLogits
 * finds where sampling began and suppresses the no-timestamps token. It makes timestamps come in
 * pairs and never go backwards. When all timestamp tokens together outweigh the best single text
 * token, it suppresses all text. timestampMassDominates widens the scores into the member
 * scratch_, so every call on one filter shares that buffer.
 */
#include "rararozuvu/decoding/TimestampRulesFilter.h"

#include <algorithm>
#include <cmath>

#include "LogitsMath.h"

namespace rararozuvu {

TimestampRulesFilter::TimestampRulesFilter(SpecialTokens specialTokens, std::int64_t sampleBegin,
                                           bool isModelMultilingual)
    : specialTokens(specialTokens),
      sampleBegin(sampleBegin),
      isModelMultilingual(isModelMultilingual) {}

std::optional<std::int64_t> TimestampRulesFilter::sampledStart(
    const std::vector<std::int64_t>& tokens) const {
    // A model that is not multilingual uses sampleBegin as it is. Otherwise a transcribe or
    // translate token in the first three positions sets the start, e.g. at index 2 the start is
    // max(sampleBegin, 3).
    if (!isModelMultilingual)
        return sampleBegin;
    const std::size_t n = std::min<std::size_t>(3, tokens.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (tokens[i] == specialTokens.transcribeToken ||
            tokens[i] == specialTokens.translateToken) {
            return std::max(sampleBegin, static_cast<std::int64_t>(i) + 1);
        }
    }
    // With no task token the filter leaves the logits unchanged.
    return std::nullopt;
}

ml::MultiArray TimestampRulesFilter::filterLogits(ml::MultiArray logits,
                                                  const std::vector<std::int64_t>& tokens) {
    const std::span<ml::Float16> scores = detail::halfScores(logits);
    const std::optional<std::int64_t> start = sampledStart(tokens);
    const auto count = static_cast<std::int64_t>(tokens.size());
    // Empty scores, no start, or fewer tokens than the start leave the logits untouched.
    if (scores.empty() || !start || count < *start)
        return logits;

    const std::int64_t timeBegin = specialTokens.timeTokenBegin;
    const auto vocabulary = static_cast<std::int64_t>(scores.size());
    detail::suppress(scores, specialTokens.noTimestampsToken);

    if (count > *start) {
        const std::int64_t last = tokens.back();
        bool advance = true;
        // A single sampled timestamp may not be followed by another timestamp at once.
        if (count - *start == 1) {
            if (last >= timeBegin)
                detail::suppressRange(scores, timeBegin, vocabulary);
        } else if (last >= timeBegin) {
            const std::int64_t penultimate = tokens[static_cast<std::size_t>(count - 2)];
            if (penultimate >= timeBegin) {
                // A pair has just closed: text or the end must follow.
                detail::suppressRange(scores, timeBegin, vocabulary);
            } else {
                // Text then one timestamp: close the pair (or end the window).
                detail::suppressRange(scores, 0, specialTokens.endToken);
                // The closing timestamp may repeat the opening one, so the matching timestamp
                // itself stays allowed below.
                advance = false;
            }
        }
        // Finds the latest timestamp since the start and masks the timestamps below it. With
        // advance, e.g. latest timeBegin+50, the range [timeBegin, timeBegin+51) is masked, so the
        // next timestamp must be at least timeBegin+51.
        for (std::int64_t i = count - 1; i >= *start; --i) {
            const std::int64_t token = tokens[static_cast<std::size_t>(i)];
            if (token >= timeBegin) {
                detail::suppressRange(scores, timeBegin, advance ? token + 1 : token);
                break;
            }
        }
    }

    // Runs on the scores already masked above.
    if (timestampMassDominates(logits))
        detail::suppressRange(scores, 0, timeBegin);
    return logits;
}

bool TimestampRulesFilter::timestampMassDominates(const ml::MultiArray& logits) {
    const std::span<const ml::Float16> scores = detail::halfScores(logits);
    const auto vocabulary = static_cast<std::int64_t>(scores.size());
    const std::int64_t p = std::clamp<std::int64_t>(specialTokens.timeTokenBegin, 0, vocabulary);
    // A timeTokenBegin at or past the vocabulary leaves no timestamp tokens to weigh.
    if (p == vocabulary)
        return false;

    detail::widen(scores, scratch_);
    const std::span<const float> all(scratch_);
    const std::span<const float> text = all.first(static_cast<std::size_t>(p));
    const std::span<const float> timestamps = all.subspan(static_cast<std::size_t>(p));

    const float bestText = ml::maximum(text);
    const float bestTimestamp = ml::maximum(timestamps);
    const float best = std::max(bestText, bestTimestamp);
    // When no timestamp score is finite, text is never suppressed.
    if (!std::isfinite(bestTimestamp) || !std::isfinite(best))
        return false;

    // Both partial sums share the log-normaliser of the whole vocabulary.
    const double textSum = std::isfinite(bestText) ? ml::sumExp(text, bestText) : 0.0;
    const double timestampSum = ml::sumExp(timestamps, bestTimestamp);
    // Log-sum-exp over the whole vocabulary, built from the two partial sums, each rescaled from
    // its own maximum to the overall best.
    const double normaliser =
        best + std::log(textSum * std::exp(static_cast<double>(bestText) - best) +
                        timestampSum * std::exp(static_cast<double>(bestTimestamp) - best));
    // Both log-probabilities are rounded to Float16 before comparing, so a near tie compares equal
    // and returns false.
    const ml::Float16 timestampLogProb(
        static_cast<float>(bestTimestamp + std::log(timestampSum) - normaliser));
    const ml::Float16 textLogProb(static_cast<float>(bestText - normaliser));
    return static_cast<float>(textLogProb) < static_cast<float>(timestampLogProb);
}

}  // namespace rararozuvu
