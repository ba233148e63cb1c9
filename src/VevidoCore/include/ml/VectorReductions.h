#pragma once

// Reductions over long float vectors on the widest vectors the processor gives, from the model
// kernels' table for the level they run at (see InstructionSet.h): what the decoding runs over
// every step's scores, the whole vocabulary at a time.

#include <cstddef>
#include <span>

namespace ml {

// The largest value: negative infinity for an empty range or one of negative infinities only.
float maximum(std::span<const float> values);

// Position of the first largest value; 0 for an empty range. NaNs are passed over unless the
// range starts with one.
std::size_t argMax(std::span<const float> values);

// Sum of e^(v − shift) over the values, for a finite shift. A value of negative infinity adds
// nothing.
double sumExp(std::span<const float> values, float shift);

}  // namespace ml
