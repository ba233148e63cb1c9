// The vector kernels on AVX-512 (F, BW, VL, DQ).

#define ML_SIMD_LEVEL 2
#define ML_SIMD_NAMESPACE avx512
#include "VectorKernels.inc"
