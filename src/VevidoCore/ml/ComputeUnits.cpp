/*
 * Turns each ComputeUnits value into text two ways: description gives the enumerator's own name
 * for logs, and displayName gives a short label for people.
 */
#include "ml/ComputeUnits.h"

namespace ml {

std::string_view description(ComputeUnits units) {
    switch (units) {
        case ComputeUnits::cpuOnly:
            return "cpuOnly";
        case ComputeUnits::cpuAndGPU:
            return "cpuAndGPU";
        case ComputeUnits::all:
            return "all";
        case ComputeUnits::cpuAndNeuralEngine:
            return "cpuAndNeuralEngine";
    }
    // Reached only by a value outside the four enumerators, such as one cast from an integer.
    return "unknown";
}

std::string_view displayName(ComputeUnits units) {
    switch (units) {
        case ComputeUnits::cpuOnly:
            return "CPU";
        case ComputeUnits::cpuAndGPU:
            return "GPU";
        case ComputeUnits::all:
            return "All";
        case ComputeUnits::cpuAndNeuralEngine:
            return "Neural Engine";
    }
    return "Unknown";
}

}  // namespace ml
