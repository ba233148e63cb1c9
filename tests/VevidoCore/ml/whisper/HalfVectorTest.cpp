#include "HalfVector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <memory>
#include <random>
#include <vector>

namespace {

using ml::Float16;
using namespace ml::whisper;

// Every column count from one to past three widest vectors (whole vectors, pairs of them and the
// columns past the last), rows past a group of eight, and rows longer than their columns (the
// decoder reads a head's attended slots out of longer cache rows). Each matrix sits at the very
// end of its allocation, so that a product reading past its last column is caught by the
// sanitizers. Checked against the same sums in double; a row's sum must also not change when the
// rows are split over two calls.
TEST(HalfVector, ProductsMatchPlainSumsAtEveryColumnCount) {
    std::mt19937 rng(11);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (const std::size_t rows : {1u, 7u, 8u, 13u}) {
        for (std::size_t cols = 1; cols <= 52; ++cols) {
            for (const std::size_t pad : {0u, 5u}) {
                SCOPED_TRACE(testing::Message() << rows << " rows, " << cols << " columns, stride "
                                                << cols + pad);
                const std::size_t stride = cols + pad, size = (rows - 1) * stride + cols;
                const auto w = std::make_unique<Float16[]>(size);
                for (std::size_t i = 0; i < size; ++i)
                    w[i] = normal(rng);
                std::vector<float> x(cols), a(rows), start(cols);
                for (auto* v : {&x, &a, &start}) {
                    for (float& e : *v)
                        e = normal(rng);
                }

                std::vector<float> y(rows), split(rows);
                gemvHalf(w.get(), stride, cols, x.data(), rows, y.data());
                const std::size_t first = rows / 2;
                gemvHalf(w.get(), stride, cols, x.data(), first, split.data());
                gemvHalf(w.get() + first * stride, stride, cols, x.data(), rows - first,
                         split.data() + first);
                for (std::size_t r = 0; r < rows; ++r) {
                    double sum = 0, magnitude = 0;
                    for (std::size_t c = 0; c < cols; ++c) {
                        const double term = double(float(w[r * stride + c])) * x[c];
                        sum += term;
                        magnitude += std::abs(term);
                    }
                    EXPECT_NEAR(y[r], sum, 1e-5 * magnitude + 1e-6) << "row " << r;
                    EXPECT_EQ(y[r], split[r]) << "row " << r;
                }

                std::vector<float> t = start;
                gemvTransposedHalf(w.get(), stride, rows, cols, a.data(), t.data());
                for (std::size_t c = 0; c < cols; ++c) {
                    double sum = start[c], magnitude = std::abs(start[c]);
                    for (std::size_t r = 0; r < rows; ++r) {
                        const double term = double(a[r]) * float(w[r * stride + c]);
                        sum += term;
                        magnitude += std::abs(term);
                    }
                    EXPECT_NEAR(t[c], sum, 1e-5 * magnitude + 1e-6) << "column " << c;
                }
            }
        }
    }
}

}  // namespace
