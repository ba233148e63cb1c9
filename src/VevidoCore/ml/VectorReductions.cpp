/*
 * Passes each span's data and size to the matching reduction in the kernel table that the process
 * chooses once, on first use.
 */
#include "ml/VectorReductions.h"

#include "VectorKernels.h"

namespace ml {

float maximum(std::span<const float> values) {
    return simd::kernels().maximum(values.data(), values.size());
}

// An empty span yields position 0, as the table's argMax returns for a count of 0.
std::size_t argMax(std::span<const float> values) {
    return simd::kernels().argMax(values.data(), values.size());
}

double sumExp(std::span<const float> values, float shift) {
    return simd::kernels().sumExp(values.data(), values.size(), shift);
}

}  // namespace ml
