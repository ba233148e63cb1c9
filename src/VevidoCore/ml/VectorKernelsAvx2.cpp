// The vector kernels on AVX2 with FMA and F16C.

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "TargetRegion.h"
#include "VectorKernels.h"
#include "ml/VectorExp.h"

#define ML_SIMD_LEVEL 1
ML_TARGET_BEGIN("avx2,fma,f16c")

namespace ml::simd::avx2 {
#include "VectorKernels.inc"
}  // namespace ml::simd::avx2

ML_TARGET_END

const ml::simd::Kernels& ml::simd::avx2Kernels() {
    return avx2::kTable;
}
