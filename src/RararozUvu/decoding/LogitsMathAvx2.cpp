// The logits math on AVX2 with FMA and F16C.

#define LOGITS_LEVEL 1
#define LOGITS_NAMESPACE avx2
#include "LogitsMath.inc"
