#include "VectorKernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "BFloat16Gemm.h"

namespace {

using ml::InstructionSet;

// A run asked for a level this processor lacks would only repeat the run at the highest level it
// has: every test skips.
class RequestedLevel : public testing::Environment {
public:
    void SetUp() override {
        const char* value = std::getenv(ml::kInstructionSetVariable);
        const auto requested = ml::parseInstructionSet(value == nullptr ? "" : value);
        if (requested && *requested > ml::supportedInstructionSet())
            GTEST_SKIP() << value << " is beyond this processor";
    }
};
[[maybe_unused]] testing::Environment* const requestedLevel =
    testing::AddGlobalTestEnvironment(new RequestedLevel);

TEST(InstructionSet, NamesParseToTheirLevelsAndNothingElseDoes) {
    for (const auto level : {InstructionSet::baseline, InstructionSet::avx2, InstructionSet::avx512,
                             InstructionSet::avx512bf16, InstructionSet::amx}) {
        EXPECT_EQ(ml::parseInstructionSet(ml::instructionSetName(level)), level);
    }
    for (const char* name : {"", "AVX2", "avx512 ", "sse2", "native"})
        EXPECT_EQ(ml::parseInstructionSet(name), std::nullopt) << '"' << name << '"';
}

// The kernels, the bfloat16 products and the matrix tiles all follow the one level: the
// processor's, or the environment's cap below it.
TEST(InstructionSet, KernelsRunAtTheCappedLevel) {
    const InstructionSet supported = ml::supportedInstructionSet();
    const char* value = std::getenv(ml::kInstructionSetVariable);
    const auto cap = ml::parseInstructionSet(value == nullptr ? "" : value);
    const InstructionSet expected = cap ? std::min(*cap, supported) : supported;
    ASSERT_EQ(ml::activeInstructionSet(), expected);
    EXPECT_EQ(ml::simd::kernels().level, std::min(expected, InstructionSet::avx512));
    EXPECT_EQ(ml::whisper::hasBFloat16DotProducts(), expected >= InstructionSet::avx512bf16);
    EXPECT_EQ(ml::whisper::hasBFloat16Tiles(), expected >= InstructionSet::amx);
}

// Every routine of the level's table against the same arithmetic in double, at lengths below,
// at and past each vector width. Each input sits at the very end of its allocation, so that a
// routine reading past its last element is caught by the sanitizers.
TEST(VectorKernels, RoutinesMatchPlainArithmeticAtEveryLength) {
    const ml::simd::Kernels& k = ml::simd::kernels();
    std::mt19937 rng(5);
    std::normal_distribution<float> normal(0.0f, 2.0f);
    const auto array = [&](std::size_t n) {
        auto p = std::make_unique<float[]>(n);
        for (std::size_t i = 0; i < n; ++i)
            p[i] = normal(rng);
        return p;
    };
    for (const std::size_t n : {1u, 3u, 4u, 7u, 8u, 15u, 16u, 17u, 31u, 33u, 100u, 1500u}) {
        SCOPED_TRACE(testing::Message() << n << " elements");
        const auto a = array(n), b = array(n), gamma = array(n), beta = array(n);
        double dot = 0, magnitude = 0, sum = 0, most = -INFINITY;
        for (std::size_t i = 0; i < n; ++i) {
            dot += double(a[i]) * b[i];
            magnitude += std::abs(double(a[i]) * b[i]);
            sum += a[i];
            most = std::max<double>(most, a[i]);
        }
        EXPECT_NEAR(k.dot(a.get(), b.get(), n), dot, 1e-6 * magnitude);
        EXPECT_EQ(k.maximum(a.get(), n), float(most));

        std::vector<float> y(b.get(), b.get() + n), z(y);
        k.axpy(0.75f, a.get(), y.data(), n);
        k.add(a.get(), z.data(), n);
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_NEAR(y[i], b[i] + 0.75 * a[i], 1e-6 * (std::abs(b[i]) + std::abs(a[i])));
            EXPECT_EQ(z[i], b[i] + a[i]);
        }

        // The exponentials, the softmax and its logarithm (within a few ulp).
        double expTotal = 0;
        for (std::size_t i = 0; i < n; ++i)
            expTotal += std::exp(double(a[i]) - most);
        auto e = std::make_unique<float[]>(n), soft = std::make_unique<float[]>(n),
             logSoft = std::make_unique<float[]>(n), exps = std::make_unique<float[]>(n);
        std::copy_n(a.get(), n, soft.get());
        EXPECT_NEAR(k.expShifted(a.get(), float(most), e.get(), n), expTotal, 1e-6 * expTotal);
        k.softmax(soft.get(), n);
        k.logSoftmax(a.get(), logSoft.get(), n);
        k.exp(a.get(), exps.get(), n);
        for (std::size_t i = 0; i < n; ++i) {
            const double shifted = std::exp(double(a[i]) - most);
            EXPECT_NEAR(e[i], shifted, 1e-6 * shifted);
            EXPECT_NEAR(soft[i], shifted / expTotal, 1e-6 * shifted / expTotal);
            EXPECT_NEAR(logSoft[i], double(a[i]) - most - std::log(expTotal), 1e-5);
            EXPECT_NEAR(exps[i], std::exp(double(a[i])), 1e-6 * std::exp(double(a[i])));
        }

        // GELU with the exact normal distribution, and the layer norm.
        std::vector<float> g(a.get(), a.get() + n), norm(n);
        k.gelu(g.data(), n);
        k.layerNorm(a.get(), gamma.get(), beta.get(), norm.data(), n);
        const double mean = sum / double(n);
        double variance = 0;
        for (std::size_t i = 0; i < n; ++i)
            variance += (a[i] - mean) * (a[i] - mean);
        const double inv = 1.0 / std::sqrt(variance / double(n) + 1e-5);
        for (std::size_t i = 0; i < n; ++i) {
            const double x = a[i];
            EXPECT_NEAR(g[i], 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))),
                        1e-6 * (1 + std::abs(x)));
            const double expected = (x - mean) * inv * gamma[i] + beta[i];
            EXPECT_NEAR(norm[i], expected, 1e-5 * (1 + std::abs(expected)));
        }
    }
}

// Exponentials out of the float range: (next to) zero below, infinity above, NaN kept; a softmax
// of only −inf is all NaN, as the formula says.
TEST(VectorKernels, ExponentialsAtTheEdgesOfTheRange) {
    const ml::simd::Kernels& k = ml::simd::kernels();
    std::vector<float> x(40, -100.0f), out(40);
    x[3] = 100.0f;
    x[21] = NAN;
    x[39] = 0.0f;
    k.exp(x.data(), out.data(), x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        SCOPED_TRACE(i);
        if (i == 3)
            EXPECT_EQ(out[i], INFINITY);
        else if (i == 21)
            EXPECT_TRUE(std::isnan(out[i]));
        else if (i == 39)
            EXPECT_EQ(out[i], 1.0f);
        else
            EXPECT_TRUE(out[i] >= 0.0f && out[i] < 1e-37f) << out[i];
    }
    std::vector<float> hidden(19, -INFINITY);
    k.softmax(hidden.data(), hidden.size());
    EXPECT_TRUE(std::all_of(hidden.begin(), hidden.end(), [](float v) { return std::isnan(v); }));
}

// The decoding's reductions over a step's scores, against plain arithmetic: suppressed (−inf)
// entries, a maximum that appears twice (its first position wins), lengths below, at and past
// every vector width and the whole English vocabulary; and scores that are all suppressed. Each
// input sits at the very end of its allocation.
TEST(VectorKernels, ScoreReductionsMatchPlainArithmetic) {
    const ml::simd::Kernels& k = ml::simd::kernels();
    std::mt19937 rng(11);
    std::normal_distribution<float> normal(0.0f, 4.0f);
    for (const std::size_t n : {0u, 1u, 3u, 4u, 5u, 8u, 9u, 16u, 17u, 33u, 513u, 51864u}) {
        SCOPED_TRACE(testing::Message() << n << " scores");
        auto x = std::make_unique<float[]>(n);
        for (std::size_t i = 0; i < n; ++i)
            x[i] = i % 7 == 3 ? -INFINITY : normal(rng);
        if (n > 4) {
            x[n / 2] = 40.0f;
            x[n - 1] = 40.0f;
        }
        float most = -INFINITY;
        std::size_t first = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (x[i] > most) {
                most = x[i];
                first = i;
            }
        }
        EXPECT_EQ(k.maximum(x.get(), n), most);
        EXPECT_EQ(k.argMax(x.get(), n), first);
        if (n == 0)
            continue;
        double total = 0;
        for (std::size_t i = 0; i < n; ++i)
            total += std::exp(double(x[i]) - most);
        EXPECT_NEAR(k.sumExp(x.get(), n, most), total, 1e-6 * total);
    }
    const std::vector<float> suppressed(100, -INFINITY);
    EXPECT_EQ(k.maximum(suppressed.data(), suppressed.size()), -INFINITY);
    EXPECT_EQ(k.argMax(suppressed.data(), suppressed.size()), 0u);
    EXPECT_EQ(k.sumExp(suppressed.data(), suppressed.size(), 0.0f), 0.0);
}

}  // namespace
