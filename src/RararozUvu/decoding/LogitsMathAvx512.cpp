// The logits math on AVX-512.

#define LOGITS_LEVEL 2
#define LOGITS_NAMESPACE avx512
#include "LogitsMath.inc"
