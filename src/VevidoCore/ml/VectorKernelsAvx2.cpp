// The vector kernels on AVX2 with FMA and F16C.

#define ML_SIMD_LEVEL 1
#define ML_SIMD_NAMESPACE avx2
#include "VectorKernels.inc"
