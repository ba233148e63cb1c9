// The vector kernels on AVX-512 (F, BW, VL, DQ).

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "TargetRegion.h"
#include "VectorKernels.h"
#include "ml/VectorExp.h"

#define ML_SIMD_LEVEL 2
ML_TARGET_BEGIN("avx512f,avx512bw,avx512vl,avx512dq,avx2,fma,f16c")

namespace ml::simd::avx512 {
#include "VectorKernels.inc"
}  // namespace ml::simd::avx512

ML_TARGET_END

const ml::simd::Kernels& ml::simd::avx512Kernels() {
    return avx512::kTable;
}
