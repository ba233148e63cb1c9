/*
 * Widens one step's half-precision scores into a reusable float buffer, and computes log-sum-exp
 * after shifting by the maximum so that exp cannot overflow.
 */
#include "LogitsMath.h"

#include <cmath>

namespace rararozuvu::detail {

void widen(std::span<const ml::Float16> scores, std::vector<float>& out) {
    out.resize(scores.size());
    ml::convertToFloat(scores.data(), out.data(), scores.size());
}

float logSumExp(std::span<const float> values) {
    const float m = ml::maximum(values);
    if (!std::isfinite(m))
        return m;
    return m + static_cast<float>(std::log(ml::sumExp(values, m)));
}

}  // namespace rararozuvu::detail
