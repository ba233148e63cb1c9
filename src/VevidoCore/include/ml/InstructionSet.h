#pragma once

// The instructions the model kernels run on, chosen once per process from what the processor and
// the system allow, and capped by QUILLORA_ISA when the environment sets it (to one of the names
// below): one build runs at full speed on every x86-64 machine, and a test or a user can hold it
// to a lower level.

#include <optional>
#include <string_view>

namespace ml {

// Each level includes the ones before it.
enum class InstructionSet {
    baseline,    // x86-64 as every such processor has it (SSE2)
    avx2,        // AVX2 with FMA and F16C
    avx512,      // AVX-512 F, BW, VL and DQ
    avx512bf16,  // and AVX-512 BF16: the encoder's bfloat16 dot products
    amx,         // and the bfloat16 matrix tiles, which Linux lets this process use
};

// The environment variable that caps the level.
inline constexpr const char* kInstructionSetVariable = "QUILLORA_ISA";

// The highest level this processor and system allow (asked once).
InstructionSet supportedInstructionSet();
// The level the kernels run at: the supported one, capped by the environment variable (read
// once). A value that names no level is ignored, with a warning on the standard error.
InstructionSet activeInstructionSet();

std::string_view instructionSetName(InstructionSet level);
std::optional<InstructionSet> parseInstructionSet(std::string_view name);

}  // namespace ml
