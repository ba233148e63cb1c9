#pragma once

// e^x over a GCC vector of floats of any width (ExpPolynomial.inc), shared by the Whisper kernels
// and the speech library's logits math so that both round alike.

#include <cstdint>
#include <cstring>

namespace ml::whisper {

#include "ml/ExpPolynomial.inc"

}  // namespace ml::whisper
