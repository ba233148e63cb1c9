#pragma once

// Float vector routines for the Whisper kernels, on the widest vectors the processor gives (see
// VectorKernels.h). Every routine is exact to float rounding except the exponentials (within 2
// ulp) and erf (within 1.5e-7 absolute).

#include <cstddef>

#include "VectorKernels.h"

namespace ml::whisper::vec {

// x · Φ(x) in place over n floats, with the exact normal distribution (erf), as Whisper's
// feed-forward layers use it. An element's value does not depend on where a range that holds it
// was cut.
inline void gelu(float* x, std::size_t n) {
    simd::kernels().gelu(x, n);
}

inline float dot(const float* a, const float* b, std::size_t n) {
    return simd::kernels().dot(a, b, n);
}

// y += a · x
inline void axpy(float a, const float* x, float* y, std::size_t n) {
    simd::kernels().axpy(a, x, y, n);
}

// y += x
inline void add(const float* x, float* y, std::size_t n) {
    simd::kernels().add(x, y, n);
}

inline float maximum(const float* x, std::size_t n) {
    return simd::kernels().maximum(x, n);
}

// x ← e^(x − m); returns the sum of the new values.
inline float expSum(float* x, std::size_t n, float m) {
    return simd::kernels().expSum(x, n, m);
}

// x ← e^(x − max x) / Σ; returns nothing useful when every entry is −inf (all become NaN, as
// the formula says).
inline void softmax(float* x, std::size_t n) {
    simd::kernels().softmax(x, n);
}

// Whisper's layer norm (ε = 1e-5), two-pass for accuracy.
inline void layerNorm(const float* x, const float* gamma, const float* beta, float* out,
                      std::size_t n) {
    simd::kernels().layerNorm(x, gamma, beta, out, n);
}

}  // namespace ml::whisper::vec
