// The logits math on plain x86-64.

#define LOGITS_LEVEL 0
#define LOGITS_NAMESPACE baseline
#include "LogitsMath.inc"
