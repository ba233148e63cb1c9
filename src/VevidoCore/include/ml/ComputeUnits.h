#pragma once

#include <string_view>

namespace ml {

// Which processors a model may run on. Every model here runs on the CPU whatever is chosen, and
// the choice picks the arithmetic: "CPU only" and "CPU and GPU" compute in single precision
// throughout; the choices that name the neural engine ("all" and "CPU and neural engine"), which
// compute in half precision on their own hardware, let a model take the processor's
// reduced-precision dot products where it has them (the audio encoder does, on AVX-512 BF16).
enum class ComputeUnits : int {
    cpuOnly = 0,
    cpuAndGPU = 1,
    all = 2,
    cpuAndNeuralEngine = 3,
};

// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine"; "unknown" for any other value.
std::string_view description(ComputeUnits units);
// "CPU", "GPU", "All", "Neural Engine"; "Unknown" for any other value.
std::string_view displayName(ComputeUnits units);

}  // namespace ml
