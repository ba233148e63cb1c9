#include "BFloat16Gemm.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using namespace ml::whisper;

// Round to nearest even, as the instructions round.
float bfloat16(float x) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
    return std::bit_cast<float>((bits + 0x7fffu + ((bits >> 16) & 1u)) & 0xffff0000u);
}

// Products of every shape the kernels split differently: a single row and column, rows past a
// block of six (and of 16 on the matrix tiles), columns past a panel (and short of a tile's 16),
// an odd inner size, inner sizes past one pass (and past whole tiles), and sums onto what C
// holds; on the fastest units and on the vector dot products alone. Each is checked against the
// same products of the rounded operands in double.
TEST(BFloat16Gemm, MatchesTheProductOfTheRoundedOperands) {
    if (!hasBFloat16DotProducts())
        GTEST_SKIP() << "this processor has no bfloat16 dot products";
    for (const auto units : {BFloat16Units::fastest, BFloat16Units::vectors}) {
        SCOPED_TRACE(units == BFloat16Units::fastest ? "fastest units" : "vector dot products");
        struct Case {
            std::size_t m, n, k;
            bool plain, accumulate;
        };
        const Case cases[] = {
            {1, 1, 2, false, false},      {13, 70, 7, false, false},    {13, 70, 7, true, true},
            {200, 130, 600, false, true}, {97, 1500, 64, false, false}, {64, 64, 1500, true, false},
        };
        std::mt19937 rng(5);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << c.m << "×" << c.n << "×" << c.k << (c.plain ? " plain" : " transposed")
                         << (c.accumulate ? " onto C" : ""));
            // A with a row stride past k; B as [n × k] (transposed) or [k × n] with a stride past
            // n.
            const std::size_t lda = c.k + 3, ldb = c.n + 5;
            std::vector<float> a(c.m * lda), b(c.plain ? c.k * ldb : c.n * c.k), cm(c.m * c.n);
            for (auto* v : {&a, &b, &cm}) {
                for (float& x : *v)
                    x = normal(rng);
            }
            const auto bAt = [&](std::size_t kk, std::size_t j) {
                return c.plain ? b[kk * ldb + j] : b[j * c.k + kk];
            };
            std::vector<double> want(c.m * c.n);
            for (std::size_t i = 0; i < c.m; ++i) {
                for (std::size_t j = 0; j < c.n; ++j) {
                    double s = c.accumulate ? cm[i * c.n + j] : 0.0;
                    for (std::size_t kk = 0; kk < c.k; ++kk)
                        s += double(bfloat16(a[i * lda + kk])) * double(bfloat16(bAt(kk, j)));
                    want[i * c.n + j] = s;
                }
            }

            std::vector<std::uint32_t> packed(bfloat16PackedWords(c.n, c.k), 0xdeadbeef);
            std::vector<float> scratch(c.k);
            if (c.plain) {
                packPlain(b.data(), ldb, c.n, c.k, 0, bfloat16Panels(c.n), packed.data());
            } else {
                packTransposed(
                    c.n, c.k,
                    [&](std::size_t j, float* out) { std::copy_n(b.data() + j * c.k, c.k, out); },
                    0, bfloat16Panels(c.n), scratch.data(), packed.data());
            }
            toBFloat16Rows(a.data(), lda, 0, c.m, c.k);
            std::vector<std::size_t> tiles(c.m * c.n, 0);
            parallelBFloat16Gemm(
                c.m, c.n, c.k, reinterpret_cast<const std::uint32_t*>(a.data()), lda, packed.data(),
                c.accumulate ? 1.0f : 0.0f, cm.data(), c.n,
                [&](std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1) {
                    for (std::size_t i = r0; i < r1; ++i) {
                        for (std::size_t j = c0; j < c1; ++j)
                            ++tiles[i * c.n + j];
                    }
                },
                units);
            for (std::size_t i = 0; i < c.m * c.n; ++i) {
                ASSERT_EQ(tiles[i], 1u) << "element " << i << " not covered by exactly one tile";
                // Single-precision sums of k products of magnitude about 1.
                ASSERT_NEAR(cm[i], want[i], 1e-5 * (double(c.k) + 2)) << "element " << i;
            }
        }
    }
}

}  // namespace
