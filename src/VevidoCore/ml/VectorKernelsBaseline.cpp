// The vector kernels on plain x86-64 (SSE2), as every such processor runs them.

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "TargetRegion.h"
#include "VectorKernels.h"
#include "ml/VectorExp.h"

#define ML_SIMD_LEVEL 0
namespace ml::simd::baseline {
#include "VectorKernels.inc"
}  // namespace ml::simd::baseline

const ml::simd::Kernels& ml::simd::baselineKernels() {
    return baseline::kTable;
}
