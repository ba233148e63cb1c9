#include "LogitsMath.h"

#include <cmath>

#include "ml/InstructionSet.h"

namespace rararozuvu::detail {

const LogitsKernels& logitsKernels() {
    static const LogitsKernels& chosen = []() -> const LogitsKernels& {
        const ml::InstructionSet level = ml::activeInstructionSet();
        if (level >= ml::InstructionSet::avx512)
            return avx512LogitsKernels();
        if (level >= ml::InstructionSet::avx2)
            return avx2LogitsKernels();
        return baselineLogitsKernels();
    }();
    return chosen;
}

void widen(std::span<const ml::Float16> scores, std::vector<float>& out) {
    out.resize(scores.size());
    ml::convertToFloat(scores.data(), out.data(), scores.size());
}

float maxValue(std::span<const float> values) {
    return logitsKernels().maxValue(values);
}

std::size_t argMax(std::span<const float> values) {
    return logitsKernels().argMax(values);
}

void fill(std::span<ml::Float16> scores, ml::Float16 value) {
    logitsKernels().fill(scores, value);
}

double sumExp(std::span<const float> values, float shift) {
    return logitsKernels().sumExp(values, shift);
}

float logSumExp(std::span<const float> values) {
    const float m = maxValue(values);
    if (!std::isfinite(m))
        return m;
    return m + static_cast<float>(std::log(sumExp(values, m)));
}

}  // namespace rararozuvu::detail
