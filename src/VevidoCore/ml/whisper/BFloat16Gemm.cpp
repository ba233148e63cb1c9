#include "BFloat16Gemm.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__) && (__GNUC__ >= 10 || defined(__clang__))
#include <immintrin.h>
#define ML_BF16_KERNELS 1
// Built for any x86-64 target: these functions alone use the instructions, and only after
// hasBFloat16DotProducts() said yes.
#define ML_BF16 __attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16")))
#endif

namespace ml::whisper {

#if defined(ML_BF16_KERNELS)

bool hasBFloat16DotProducts() {
    // The compiler's own check also asks whether the system saves the AVX-512 registers.
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512bf16") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl");
    }();
    return has;
}

namespace {

constexpr std::size_t kPanel = kBFloat16PanelColumns;
// Pairs of k taken per pass over a tile: a panel's share (64 KB) stays in L2 while the tile's
// rows go by, a block of rows' share (6 KB) in L1.
constexpr std::size_t kPairBlock = 256;
// Rows of one block of the kernel: with four vectors per row, 24 of the 32 registers accumulate.
constexpr std::size_t kBlockRows = 6;

ML_BF16 inline __mmask16 lanesBelow(std::size_t n) {
    return n >= 16 ? __mmask16(0xffff) : __mmask16((1u << n) - 1u);
}

// Sixteen floats rounded to bfloat16, each in the low half of a 32-bit lane. (Masked forms here
// and below: GCC 12's plain ones start from an undefined register and warn.)
ML_BF16 inline __m512i roundedLanes(__m512 v) {
    return _mm512_maskz_cvtepu16_epi32(0xffff, std::bit_cast<__m256i>(_mm512_cvtneps_pbh(v)));
}

ML_BF16 inline __m512bh asPairs(__m512i v) {
    return std::bit_cast<__m512bh>(v);
}

// Rows [0, ROWS) of a block times one panel, pairs [0, pairs): C's columns [0, columns).
template <std::size_t ROWS>
ML_BF16 void kernel(const std::uint32_t* a, std::size_t lda, const std::uint32_t* b,
                    std::size_t pairs, float* c, std::size_t ldc, std::size_t columns,
                    bool accumulate) {
    __mmask16 mask[4];
    for (std::size_t v = 0; v < 4; ++v)
        mask[v] = columns > 16 * v ? lanesBelow(columns - 16 * v) : __mmask16(0);
    __m512 acc[ROWS][4];
#pragma GCC unroll 6
    for (std::size_t i = 0; i < ROWS; ++i) {
#pragma GCC unroll 4
        for (std::size_t v = 0; v < 4; ++v) {
            acc[i][v] = accumulate ? _mm512_maskz_loadu_ps(mask[v], c + i * ldc + 16 * v)
                                   : _mm512_setzero_ps();
        }
    }
    for (std::size_t p = 0; p < pairs; ++p) {
        const std::uint32_t* panel = b + p * kPanel;
        const __m512bh b0 = asPairs(_mm512_loadu_si512(panel));
        const __m512bh b1 = asPairs(_mm512_loadu_si512(panel + 16));
        const __m512bh b2 = asPairs(_mm512_loadu_si512(panel + 32));
        const __m512bh b3 = asPairs(_mm512_loadu_si512(panel + 48));
#pragma GCC unroll 6
        for (std::size_t i = 0; i < ROWS; ++i) {
            std::uint32_t word;
            std::memcpy(&word, a + i * lda + p, sizeof word);
            const __m512bh ai = asPairs(_mm512_set1_epi32(static_cast<int>(word)));
            acc[i][0] = _mm512_dpbf16_ps(acc[i][0], ai, b0);
            acc[i][1] = _mm512_dpbf16_ps(acc[i][1], ai, b1);
            acc[i][2] = _mm512_dpbf16_ps(acc[i][2], ai, b2);
            acc[i][3] = _mm512_dpbf16_ps(acc[i][3], ai, b3);
        }
    }
#pragma GCC unroll 6
    for (std::size_t i = 0; i < ROWS; ++i) {
#pragma GCC unroll 4
        for (std::size_t v = 0; v < 4; ++v)
            _mm512_mask_storeu_ps(c + i * ldc + 16 * v, mask[v], acc[i][v]);
    }
}

using Kernel = void (*)(const std::uint32_t*, std::size_t, const std::uint32_t*, std::size_t,
                        float*, std::size_t, std::size_t, bool);
constexpr Kernel kKernels[kBlockRows + 1] = {nullptr,   kernel<1>, kernel<2>, kernel<3>,
                                             kernel<4>, kernel<5>, kernel<6>};

}  // namespace

ML_BF16 void toBFloat16Rows(float* a, std::size_t lda, std::size_t first, std::size_t end,
                            std::size_t k) {
    for (std::size_t i = first; i < end; ++i) {
        float* row = a + i * lda;
        auto* out = reinterpret_cast<std::uint16_t*>(row);
        // Left to right, each vector read before its rounded half is written: the halves never
        // reach floats not yet read.
        for (std::size_t j = 0; j < k; j += 16) {
            const __mmask16 m = lanesBelow(k - j);
            const __m256bh h = _mm512_cvtneps_pbh(_mm512_maskz_loadu_ps(m, row + j));
            _mm256_mask_storeu_epi16(out + j, m, std::bit_cast<__m256i>(h));
        }
        if (k % 2 == 1) {
            // The odd row's pad, through memcpy: the storage is floats.
            const std::uint16_t zero = 0;
            std::memcpy(out + k, &zero, sizeof zero);
        }
    }
}

ML_BF16 void packTransposed(std::size_t n, std::size_t k,
                            const std::function<void(std::size_t, float*)>& row,
                            std::size_t firstPanel, std::size_t endPanel, float* rowScratch,
                            std::uint32_t* packed) {
    const std::size_t pairs = bfloat16Pairs(k);
    for (std::size_t panel = firstPanel; panel < endPanel; ++panel) {
        std::uint32_t* out = packed + panel * pairs * kPanel;
        for (std::size_t lane = 0; lane < kPanel; ++lane) {
            const std::size_t j = panel * kPanel + lane;
            if (j >= n) {
                for (std::size_t p = 0; p < pairs; ++p)
                    out[p * kPanel + lane] = 0;
                continue;
            }
            row(j, rowScratch);
            toBFloat16Rows(rowScratch, 0, 0, 1, k);
            // The pairs are read as words through memcpy: the storage is floats.
            for (std::size_t p = 0; p < pairs; ++p)
                std::memcpy(&out[p * kPanel + lane], rowScratch + p, sizeof(std::uint32_t));
        }
    }
}

ML_BF16 void packPlain(const float* b, std::size_t ldb, std::size_t n, std::size_t k,
                       std::size_t firstPanel, std::size_t endPanel, std::uint32_t* packed) {
    const std::size_t pairs = bfloat16Pairs(k);
    for (std::size_t panel = firstPanel; panel < endPanel; ++panel) {
        std::uint32_t* out = packed + panel * pairs * kPanel;
        const std::size_t c0 = panel * kPanel;
        for (std::size_t p = 0; p < pairs; ++p) {
            const float* even = b + 2 * p * ldb;
            const bool hasOdd = 2 * p + 1 < k;
            for (std::size_t v = 0; v < 4; ++v) {
                const std::size_t c = c0 + 16 * v;
                const __mmask16 m = c < n ? lanesBelow(n - c) : __mmask16(0);
                const __m512i lo = roundedLanes(_mm512_maskz_loadu_ps(m, even + c));
                const __m512i hi = hasOdd ? roundedLanes(_mm512_maskz_loadu_ps(m, even + ldb + c))
                                          : _mm512_setzero_si512();
                _mm512_storeu_si512(out + p * kPanel + 16 * v,
                                    _mm512_or_si512(lo, _mm512_maskz_slli_epi32(0xffff, hi, 16)));
            }
        }
    }
}

void bfloat16Tile(const std::uint32_t* a, std::size_t lda, const std::uint32_t* packed,
                  std::size_t k, std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1,
                  float* c, std::size_t ldc, bool accumulate) {
    const std::size_t pairs = bfloat16Pairs(k);
    for (std::size_t p0 = 0; p0 < pairs; p0 += kPairBlock) {
        const std::size_t count = std::min(kPairBlock, pairs - p0);
        const bool onto = accumulate || p0 > 0;
        for (std::size_t col = c0; col < c1; col += kPanel) {
            const std::uint32_t* panel = packed + (col / kPanel * pairs + p0) * kPanel;
            const std::size_t columns = std::min(kPanel, c1 - col);
            for (std::size_t i = r0; i < r1; i += kBlockRows) {
                const std::size_t rows = std::min(kBlockRows, r1 - i);
                kKernels[rows](a + i * lda + p0, lda, panel, count, c + i * ldc + col, ldc, columns,
                               onto);
            }
        }
    }
}

#else  // no such instructions on this target

bool hasBFloat16DotProducts() {
    return false;
}
void toBFloat16Rows(float*, std::size_t, std::size_t, std::size_t, std::size_t) {}
void packTransposed(std::size_t, std::size_t, const std::function<void(std::size_t, float*)>&,
                    std::size_t, std::size_t, float*, std::uint32_t*) {}
void packPlain(const float*, std::size_t, std::size_t, std::size_t, std::size_t, std::size_t,
               std::uint32_t*) {}
void bfloat16Tile(const std::uint32_t*, std::size_t, const std::uint32_t*, std::size_t, std::size_t,
                  std::size_t, std::size_t, std::size_t, float*, std::size_t, bool) {}

#endif

}  // namespace ml::whisper
