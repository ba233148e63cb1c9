/*
 * Converts n half-precision values to float, and n floats to half precision, through whichever
 * vector kernels simd::kernels() returns.
 */
#include "ml/Float16.h"

#include "VectorKernels.h"

namespace ml {

void convertToFloat(const Float16* in, float* out, std::size_t n) {
    simd::kernels().toFloat(in, out, n);
}

void convertToFloat16(const float* in, Float16* out, std::size_t n) {
    simd::kernels().toHalf(in, out, n);
}

}  // namespace ml
