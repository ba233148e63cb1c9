#pragma once

// Loops over one contiguous row of floats for the tensor operations, over the kernels' vector
// routines.

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

#include "VectorKernels.h"

namespace ml::rows {

// e^x element by element; NaN stays NaN.
inline void exp(const float* x, float* out, std::size_t n) {
    simd::kernels().exp(x, out, n);
}

inline float max(const float* x, std::size_t n) {
    return simd::kernels().maximum(x, n);
}

inline void softmax(const float* x, float* out, std::size_t n) {
    if (x != out)
        std::memcpy(out, x, n * sizeof(float));
    simd::kernels().softmax(out, n);
}

// log(sum(e^x)); -infinity for an empty row or one of only -infinity.
inline float logSumExp(const float* x, float* scratch, std::size_t n) {
    const float m = rows::max(x, n);
    if (m == -std::numeric_limits<float>::infinity())
        return m;
    return m + std::log(simd::kernels().expShifted(x, m, scratch, n));
}

inline void logSoftmax(const float* x, float* out, std::size_t n) {
    simd::kernels().logSoftmax(x, out, n);
}

}  // namespace ml::rows
