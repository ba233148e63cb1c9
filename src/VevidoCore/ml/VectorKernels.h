#pragma once

// The vector routines of the model kernels, built once for each level of instructions (plain
// x86-64, AVX2 with FMA and F16C, AVX-512) and taken from one table that the process chooses once,
// at its first use, from activeInstructionSet(). Each level sums in its own vector width, so the
// levels agree to float rounding rather than bit for bit; within a level every result is the same
// however its rows are cut into calls.

#include <cstddef>

#include "ml/Float16.h"
#include "ml/InstructionSet.h"

namespace ml::simd {

struct Kernels {
    InstructionSet level;
    // In-place x · Φ(x) over n floats (Whisper's exact GELU, erf within 1.5e-7).
    void (*gelu)(float* x, std::size_t n);
    float (*dot)(const float* a, const float* b, std::size_t n);
    // y += a · x
    void (*axpy)(float a, const float* x, float* y, std::size_t n);
    // y += x
    void (*add)(const float* x, float* y, std::size_t n);
    float (*maximum)(const float* x, std::size_t n);
    // Position of the first largest value; 0 when n is 0. NaNs are passed over unless x starts
    // with one.
    std::size_t (*argMax)(const float* x, std::size_t n);
    // Σ e^(x − shift) for a finite shift, the lanes' float sums over blocks of a few hundred
    // elements added in double; −inf adds nothing.
    double (*sumExp)(const float* x, std::size_t n, float shift);
    // x ← e^(x − m); returns the sum of the new values.
    float (*expSum)(float* x, std::size_t n, float m);
    // In place; all NaN when every entry is −inf.
    void (*softmax)(float* x, std::size_t n);
    // Whisper's layer norm (ε = 1e-5), two-pass.
    void (*layerNorm)(const float* x, const float* gamma, const float* beta, float* out,
                      std::size_t n);
    // out = e^x element by element; NaN stays NaN.
    void (*exp)(const float* x, float* out, std::size_t n);
    // out = e^(x − shift); returns the sum of what it wrote.
    float (*expShifted)(const float* x, float shift, float* out, std::size_t n);
    // out = x − log Σ e^x (out not x: it holds the exponentials on the way).
    void (*logSoftmax)(const float* x, float* out, std::size_t n);
    // Half precision to float and back (round to nearest even), exact as Float16's own.
    void (*toFloat)(const Float16* in, float* out, std::size_t n);
    void (*toHalf)(const float* in, Float16* out, std::size_t n);
    // One frame of the mel front end: the power of `bins` complex values (real and imaginary
    // interleaved) into `power`, summed through each band's row of `filters` (bins wide) over
    // [first[m], end[m]), written as log10(max(sum, 1e-10)) to out[m * stride]; returns the
    // largest value written.
    float (*melFrame)(const float* spectrum, float* power, std::size_t bins, const float* filters,
                      const std::size_t* first, const std::size_t* end, std::size_t bands,
                      float* out, std::size_t stride);
    // The decoder's products of half-precision matrices with float vectors (see HalfVector.h).
    void (*gemvHalf)(const Float16* w, std::size_t stride, std::size_t cols, const float* x,
                     std::size_t rows, float* y, const Float16* fetchEnd);
    void (*gemvTransposedHalf)(const Float16* w, std::size_t stride, std::size_t rows,
                               std::size_t cols, const float* a, float* y, const Float16* fetchEnd);
};

// Each level's table. Only the one kernels() returns may run: the others may use instructions
// this processor lacks.
const Kernels& baselineKernels();
const Kernels& avx2Kernels();
const Kernels& avx512Kernels();

// The table for activeInstructionSet(), chosen on the first call.
inline const Kernels& kernels() {
    static const Kernels& chosen = []() -> const Kernels& {
        const InstructionSet level = activeInstructionSet();
        if (level >= InstructionSet::avx512)
            return avx512Kernels();
        if (level >= InstructionSet::avx2)
            return avx2Kernels();
        return baselineKernels();
    }();
    return chosen;
}

}  // namespace ml::simd
