#pragma once

// Products of half-precision data with float vectors, widening on the fly (F16C where the
// processor has it), for the decoder step: its matrices are read once per token, so reading half
// the bytes is what counts, and the reads run ahead of the arithmetic so that a single thread
// keeps memory busy.

#include <cstddef>

#include "ml/Float16.h"

namespace ml::whisper {

// Both products fetch what they read ahead of the arithmetic, up to `fetchEnd` when it is given,
// else to the end of their own data. A caller whose data is followed by what is read next (the
// next rows of the same matrix, by this thread or another; the same piece of frames of the next
// head) passes where that ends, so that the next call does not start cold: the lines come from
// memory once either way, and another core takes them from this one's cache.

// y[i] = Σ_{c < cols} w[i · stride + c] · x[c] for 0 ≤ i < rows. The rows are read one after
// the other, each once. A row's sum is taken the same way wherever it falls in a call, so how a
// matrix is split into calls never changes a result.
void gemvHalf(const Float16* w, std::size_t stride, std::size_t cols, const float* x,
              std::size_t rows, float* y, const Float16* fetchEnd = nullptr);

// y[c] += Σ_{r < rows} a[r] · w[r · stride + c] for 0 ≤ c < cols: the product of the transposed
// matrix, read row after row. A band of columns keeps its sums in registers while every row's
// part of it is read once; each column is summed row by row, in order.
void gemvTransposedHalf(const Float16* w, std::size_t stride, std::size_t rows, std::size_t cols,
                        const float* a, float* y, const Float16* fetchEnd = nullptr);

}  // namespace ml::whisper
