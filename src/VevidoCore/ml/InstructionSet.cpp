/*
 * Finds the widest vector instruction level that both the processor and the system support, and
 * lets an environment variable lower it. detect checks CPUID and the saved register state level by
 * level and returns at the first missing piece, so each level implies the ones below it.
 * supportedInstructionSet and activeInstructionSet each compute their result once per process, and
 * kNames maps levels to text and back by position.
 */
#include "ml/InstructionSet.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#if defined(__x86_64__)
#include <cpuid.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace ml {

namespace {

// Indexed by the enum's value, so this order must match InstructionSet's: both instructionSetName
// and parseInstructionSet convert by position.
constexpr std::array<std::string_view, 5> kNames = {"baseline", "avx2", "avx512", "avx512bf16",
                                                    "amx"};

#if defined(__x86_64__)

bool bit(unsigned word, unsigned n) {
    return ((word >> n) & 1u) != 0;
}

// The register state the system saves across switches (XCR0): a unit whose registers it does not
// save cannot be used, whatever the processor has.
unsigned long long savedState() {
    unsigned low = 0, high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (static_cast<unsigned long long>(high) << 32) | low;
}

InstructionSet detect() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // If leaf 1 is missing, or any of the four features it reports is absent, nothing above
    // baseline is used.
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0)
        return InstructionSet::baseline;
    const bool osSaves = bit(ecx, 27), avx = bit(ecx, 28), fma = bit(ecx, 12), f16c = bit(ecx, 29);
    if (!osSaves || !avx || !fma || !f16c)
        return InstructionSet::baseline;
    const unsigned long long state = savedState();
    constexpr unsigned long long kVectorState = 0x6;       // SSE and AVX registers
    constexpr unsigned long long kAvx512State = 0xe0;      // mask and upper ZMM registers
    constexpr unsigned long long kTileState = 3ull << 17;  // tile configuration and data
    if ((state & kVectorState) != kVectorState)
        return InstructionSet::baseline;
    // Leaf 7 must exist and report the bit this code takes as the floor for avx2; otherwise the
    // level is baseline.
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0 || !bit(ebx, 5))
        return InstructionSet::baseline;
    const unsigned features7 = ebx, features7d = edx;
    const bool avx512 = bit(features7, 16) && bit(features7, 17) && bit(features7, 30) &&
                        bit(features7, 31) && (state & kAvx512State) == kAvx512State;
    // AVX-512 needs all four leaf-7 bits and also the system saving the mask and upper ZMM
    // registers; a processor that has the bits but lacks the saved state stays at avx2.
    if (!avx512)
        return InstructionSet::avx2;
    if (__get_cpuid_count(7, 1, &eax, &ebx, &ecx, &edx) == 0 || !bit(eax, 5))
        return InstructionSet::avx512;
    const bool tiles =
        bit(features7d, 22) && bit(features7d, 24) && (state & kTileState) == kTileState;
    // Tiles are only considered once the subleaf-1 check has passed, so a processor that has tiles
    // but fails that check ends at avx512.
    if (!tiles)
        return InstructionSet::avx512bf16;
    // Linux hands the tile data out to a process that asks for it.
    constexpr long kRequestPermission = 0x1023;  // ARCH_REQ_XCOMP_PERM
    constexpr long kTileData = 18;               // XFEATURE_XTILEDATA
    // Even with tiles present, a refused permission request leaves the level at avx512bf16.
    return syscall(SYS_arch_prctl, kRequestPermission, kTileData) == 0 ? InstructionSet::amx
                                                                       : InstructionSet::avx512bf16;
}

#else

InstructionSet detect() {
    return InstructionSet::baseline;
}

#endif

}  // namespace

InstructionSet supportedInstructionSet() {
    // Detected on the first call only; every later call returns the cached level.
    static const InstructionSet level = detect();
    return level;
}

InstructionSet activeInstructionSet() {
    static const InstructionSet level = [] {
        const InstructionSet supported = supportedInstructionSet();
        // Read once, on the first call, so changing the variable later has no effect; unset or
        // empty means no cap.
        const char* value = std::getenv(kInstructionSetVariable);
        if (value == nullptr || *value == '\0')
            return supported;
        const std::optional<InstructionSet> cap = parseInstructionSet(value);
        if (!cap) {
            std::fprintf(stderr,
                         "%s=%s names no instruction set (one of baseline, avx2, avx512, "
                         "avx512bf16, amx); ignored\n",
                         kInstructionSetVariable, value);
            return supported;
        }
        // The variable can only lower the level: with avx512 supported, "avx2" gives avx2, while
        // "amx" still gives avx512, because the enum orders levels from lowest to highest.
        return *cap < supported ? *cap : supported;
    }();
    return level;
}

std::string_view instructionSetName(InstructionSet level) {
    return kNames[static_cast<std::size_t>(level)];
}

std::optional<InstructionSet> parseInstructionSet(std::string_view name) {
    // An exact, case-sensitive match, so "AVX2" names nothing.
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (kNames[i] == name)
            return static_cast<InstructionSet>(i);
    }
    return std::nullopt;
}

}  // namespace ml
