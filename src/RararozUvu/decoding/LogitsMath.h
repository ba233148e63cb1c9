#pragma once

// What the filters and the sampler do with one step's scores, once per decoded token over the
// whole vocabulary: the reductions are the model runtime's (ml/VectorReductions.h), on the vector
// units the processor has.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ml/Float16.h"
#include "ml/MultiArray.h"
#include "ml/VectorReductions.h"

namespace rararozuvu::detail {

// Suppressed scores: half-precision negative infinity (bits 0xFC00).
inline constexpr ml::Float16 kSuppressed = ml::Float16::fromBits(0xFC00);

// The half-precision scores of a logits array; empty for an array of another element type, which
// the filters then leave alone.
inline std::span<ml::Float16> halfScores(ml::MultiArray& logits) {
    if (logits.dataType() != ml::MultiArrayDataType::float16)
        return {};
    return logits.span<ml::Float16>();
}
inline std::span<const ml::Float16> halfScores(const ml::MultiArray& logits) {
    if (logits.dataType() != ml::MultiArrayDataType::float16)
        return {};
    return logits.span<ml::Float16>();
}

// Sets every score to `value`.
inline void fill(std::span<ml::Float16> scores, ml::Float16 value) {
    std::fill(scores.begin(), scores.end(), value);
}

// Sets ids [begin, end) to the suppressed score, clipped to the scores.
inline void suppressRange(std::span<ml::Float16> scores, std::int64_t begin, std::int64_t end) {
    const auto size = static_cast<std::int64_t>(scores.size());
    begin = begin < 0 ? 0 : begin;
    end = end > size ? size : end;
    if (begin < end) {
        fill(scores.subspan(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)),
             kSuppressed);
    }
}

// Sets one id to the suppressed score when it lies inside the scores.
inline void suppress(std::span<ml::Float16> scores, std::int64_t id) {
    if (id >= 0 && id < static_cast<std::int64_t>(scores.size())) {
        scores[static_cast<std::size_t>(id)] = kSuppressed;
    }
}

// The scores widened to single precision into `out` (resized to fit; its buffer is reused from
// step to step).
void widen(std::span<const ml::Float16> scores, std::vector<float>& out);

// log(sum(exp(v))) over the values: negative infinity when every value is (or there is none).
float logSumExp(std::span<const float> values);

}  // namespace rararozuvu::detail
