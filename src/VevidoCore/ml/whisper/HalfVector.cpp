/*
 * Hands both half-precision products, with their arguments unchanged, to whatever kernel set
 * simd::kernels() returns.
 */
#include "HalfVector.h"

#include "../VectorKernels.h"

namespace ml::whisper {

void gemvHalf(const Float16* w, std::size_t stride, std::size_t cols, const float* x,
              std::size_t rows, float* y, const Float16* fetchEnd) {
    simd::kernels().gemvHalf(w, stride, cols, x, rows, y, fetchEnd);
}

void gemvTransposedHalf(const Float16* w, std::size_t stride, std::size_t rows, std::size_t cols,
                        const float* a, float* y, const Float16* fetchEnd) {
    simd::kernels().gemvTransposedHalf(w, stride, rows, cols, a, y, fetchEnd);
}

}  // namespace ml::whisper
