// The vector kernels on plain x86-64 (SSE2), as every such processor runs them.

#define ML_SIMD_LEVEL 0
#define ML_SIMD_NAMESPACE baseline
#include "VectorKernels.inc"
