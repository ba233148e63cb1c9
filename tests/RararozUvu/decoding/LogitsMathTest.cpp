#include "LogitsMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "ml/InstructionSet.h"

namespace {

using rararozuvu::detail::LogitsKernels;

constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();

// Every level's table this processor can run.
std::vector<std::pair<const char*, const LogitsKernels*>> levels() {
    std::vector<std::pair<const char*, const LogitsKernels*>> tables = {
        {"baseline", &rararozuvu::detail::baselineLogitsKernels()}};
    const ml::InstructionSet supported = ml::supportedInstructionSet();
    if (supported >= ml::InstructionSet::avx2)
        tables.emplace_back("avx2", &rararozuvu::detail::avx2LogitsKernels());
    if (supported >= ml::InstructionSet::avx512)
        tables.emplace_back("avx512", &rararozuvu::detail::avx512LogitsKernels());
    return tables;
}

// Each level against plain arithmetic at lengths below, at and past every vector width, on
// scores with suppressed entries and a maximum that appears more than once. Each input sits at
// the very end of its allocation, so that a routine reading past its last element is caught by
// the sanitizers.
TEST(LogitsMath, EveryLevelMatchesPlainArithmetic) {
    std::mt19937 rng(11);
    std::normal_distribution<float> normal(0.0f, 4.0f);
    for (const auto& [name, k] : levels()) {
        for (const std::size_t n : {0u, 1u, 3u, 4u, 5u, 8u, 9u, 17u, 513u, 51865u}) {
            SCOPED_TRACE(testing::Message() << name << ", " << n << " scores");
            auto values = std::make_unique<float[]>(n);
            for (std::size_t i = 0; i < n; ++i)
                values[i] = i % 7 == 3 ? kMinusInfinity : normal(rng);
            if (n > 4) {
                values[n / 2] = 40.0f;
                values[n - 1] = 40.0f;  // the later copy of the maximum
            }
            const std::span<const float> scores(values.get(), n);
            float most = kMinusInfinity;
            std::size_t first = 0;
            for (std::size_t i = 0; i < n; ++i) {
                if (values[i] > most) {
                    most = values[i];
                    first = i;
                }
            }
            EXPECT_EQ(k->maxValue(scores), most);
            EXPECT_EQ(k->argMax(scores), first);
            if (n == 0 || !std::isfinite(most))
                continue;
            double sum = 0;
            for (std::size_t i = 0; i < n; ++i)
                sum += std::exp(double(values[i]) - most);
            EXPECT_NEAR(k->sumExp(scores, most), sum, 1e-6 * sum);

            std::vector<ml::Float16> halves(n, ml::Float16::fromBits(0x3C00));
            k->fill(halves, rararozuvu::detail::kSuppressed);
            for (const ml::Float16 h : halves)
                ASSERT_EQ(h.bits, rararozuvu::detail::kSuppressed.bits);
        }
    }
}

// Scores that are all suppressed: no maximum to shift by, and nothing to sum.
TEST(LogitsMath, AllSuppressedScoresGiveNegativeInfinity) {
    const std::vector<float> scores(100, kMinusInfinity);
    for (const auto& [name, k] : levels()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(k->maxValue(scores), kMinusInfinity);
        EXPECT_EQ(k->argMax(scores), 0u);
    }
    EXPECT_EQ(rararozuvu::detail::logSumExp(scores), kMinusInfinity);
    EXPECT_EQ(rararozuvu::detail::logSumExp({}), kMinusInfinity);
}

}  // namespace
