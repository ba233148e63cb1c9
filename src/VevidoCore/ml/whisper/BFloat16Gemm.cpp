#include "BFloat16Gemm.h"

#include <algorithm>
#include <cstring>

#include "ml/InstructionSet.h"

#if defined(__x86_64__) && defined(__GNUC__) && (__GNUC__ >= 10 || defined(__clang__))
#include <immintrin.h>
#define ML_BF16_KERNELS 1
// Built for any x86-64 target: these functions alone use the instructions, and only after
// hasBFloat16DotProducts() (and for the tiles hasBFloat16Tiles()) said yes.
#define ML_BF16 __attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16")))
#define ML_AMX __attribute__((target("amx-tile,amx-bf16")))
#endif

namespace ml::whisper {

#if defined(ML_BF16_KERNELS)

bool hasBFloat16DotProducts() {
    return activeInstructionSet() >= InstructionSet::avx512bf16;
}

bool hasBFloat16Tiles() {
    return activeInstructionSet() >= InstructionSet::amx;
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
// and below: GCC 12's plain ones start from an undefined register and warn. The vectors change
// type by casts, which reinterpret their bits in place: std::bit_cast is a function built without
// the instructions, which passes vectors otherwise on other targets.)
ML_BF16 inline __m512i roundedLanes(__m512 v) {
    return _mm512_maskz_cvtepu16_epi32(0xffff, (__m256i)_mm512_cvtneps_pbh(v));
}

ML_BF16 inline __m512bh asPairs(__m512i v) {
    return (__m512bh)v;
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
            _mm256_mask_storeu_epi16(out + j, m, (__m256i)h);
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

namespace {

// Rows [r0, r1) and `columns` columns of C (at c) from one panel (at `panel`, `pairs` pairs to a
// column), over the pairs [p0, p1) of the inner size, on the vector dot products: onto what C
// holds when `accumulate`, else in place of it.
void vectorPanel(const std::uint32_t* a, std::size_t lda, const std::uint32_t* panel,
                 std::size_t p0, std::size_t p1, std::size_t r0, std::size_t r1, float* c,
                 std::size_t ldc, std::size_t columns, bool accumulate) {
    for (std::size_t q = p0; q < p1; q += kPairBlock) {
        const std::size_t count = std::min(kPairBlock, p1 - q);
        for (std::size_t i = r0; i < r1; i += kBlockRows) {
            const std::size_t rows = std::min(kBlockRows, r1 - i);
            kKernels[rows](a + i * lda + q, lda, panel + q * kPanel, count, c + i * ldc, ldc,
                           columns, accumulate || q > p0);
        }
    }
}

// The matrix tiles (AMX): 16 rows of 16 pairs of A against 16 pairs of 16 columns of a panel,
// summed into 16 × 16 floats of C. Tiles 0-3 hold C (two blocks of rows by two of columns), 4-5
// A, 6-7 B.
constexpr std::size_t kTileRows = 16, kTilePairs = 16, kTileColumns = 16;

struct TileConfig {
    std::uint8_t palette = 1;
    std::uint8_t startRow = 0;
    std::uint8_t reserved[14] = {};
    std::uint16_t bytesPerRow[16] = {};
    std::uint8_t rows[16] = {};
};

ML_AMX void configureTiles() {
    static const TileConfig config = [] {
        TileConfig c;
        for (std::size_t t = 0; t < 8; ++t) {
            c.rows[t] = kTileRows;
            c.bytesPerRow[t] = 64;
        }
        return c;
    }();
    _tile_loadconfig(&config);
}

// C's ROWS × 16 rows and GROUPS × 16 columns at c, from the first `pairs` pairs (a multiple of
// 16) of A's rows at a and of the panel's columns at b.
template <std::size_t ROWS, std::size_t GROUPS>
ML_AMX void tileBlock(const std::uint32_t* a, std::size_t lda, const std::uint32_t* b,
                      std::size_t pairs, float* c, std::size_t ldc, bool accumulate) {
    const std::size_t aStride = lda * sizeof(std::uint32_t),
                      bStride = kPanel * sizeof(std::uint32_t), cStride = ldc * sizeof(float);
    float* const c1 = c + kTileRows * ldc;
    if (accumulate) {
        _tile_loadd(0, c, cStride);
        if constexpr (GROUPS == 2)
            _tile_loadd(1, c + kTileColumns, cStride);
        if constexpr (ROWS == 2) {
            _tile_loadd(2, c1, cStride);
            if constexpr (GROUPS == 2)
                _tile_loadd(3, c1 + kTileColumns, cStride);
        }
    } else {
        _tile_zero(0);
        if constexpr (GROUPS == 2)
            _tile_zero(1);
        if constexpr (ROWS == 2) {
            _tile_zero(2);
            if constexpr (GROUPS == 2)
                _tile_zero(3);
        }
    }
    for (std::size_t p = 0; p < pairs; p += kTilePairs) {
        _tile_loadd(4, a + p, aStride);
        _tile_loadd(6, b + p * kPanel, bStride);
        _tile_dpbf16ps(0, 4, 6);
        if constexpr (GROUPS == 2) {
            _tile_loadd(7, b + p * kPanel + kTileColumns, bStride);
            _tile_dpbf16ps(1, 4, 7);
        }
        if constexpr (ROWS == 2) {
            _tile_loadd(5, a + kTileRows * lda + p, aStride);
            _tile_dpbf16ps(2, 5, 6);
            if constexpr (GROUPS == 2)
                _tile_dpbf16ps(3, 5, 7);
        }
    }
    _tile_stored(0, c, cStride);
    if constexpr (GROUPS == 2)
        _tile_stored(1, c + kTileColumns, cStride);
    if constexpr (ROWS == 2) {
        _tile_stored(2, c1, cStride);
        if constexpr (GROUPS == 2)
            _tile_stored(3, c1 + kTileColumns, cStride);
    }
}

void vectorTile(const std::uint32_t* a, std::size_t lda, const std::uint32_t* packed, std::size_t k,
                std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1, float* c,
                std::size_t ldc, bool accumulate) {
    const std::size_t pairs = bfloat16Pairs(k);
    for (std::size_t col = c0; col < c1; col += kPanel) {
        vectorPanel(a, lda, packed + col / kPanel * pairs * kPanel, 0, pairs, r0, r1, c + col, ldc,
                    std::min(kPanel, c1 - col), accumulate);
    }
}

// Whole blocks of 16 rows, whole groups of 16 columns and whole blocks of 16 pairs on the tiles;
// the rest (the last rows, a panel's columns past its last whole group, the last pairs) on the
// vector dot products. Each element's sum is taken in one way wherever the tile falls: its
// whole blocks of pairs on the tiles, then its last pairs.
ML_AMX void matrixTile(const std::uint32_t* a, std::size_t lda, const std::uint32_t* packed,
                       std::size_t k, std::size_t r0, std::size_t r1, std::size_t c0,
                       std::size_t c1, float* c, std::size_t ldc, bool accumulate) {
    const std::size_t pairs = bfloat16Pairs(k), whole = pairs / kTilePairs * kTilePairs;
    const std::size_t tiled = r0 + (r1 - r0) / kTileRows * kTileRows;
    if (whole == 0 || tiled == r0) {
        vectorTile(a, lda, packed, k, r0, r1, c0, c1, c, ldc, accumulate);
        return;
    }
    configureTiles();
    for (std::size_t col = c0; col < c1; col += kPanel) {
        const std::uint32_t* const panel = packed + col / kPanel * pairs * kPanel;
        const std::size_t columns = std::min(kPanel, c1 - col);
        float* const cc = c + col;
        if (columns % kTileColumns != 0) {
            vectorPanel(a, lda, panel, 0, pairs, r0, r1, cc, ldc, columns, accumulate);
            continue;
        }
        const std::size_t groups = columns / kTileColumns;
        for (std::size_t i = r0; i < tiled; i += 2 * kTileRows) {
            const bool twoRows = i + 2 * kTileRows <= tiled;
            for (std::size_t g = 0; g < groups; g += 2) {
                const bool twoGroups = g + 2 <= groups;
                const std::uint32_t* const ai = a + i * lda;
                const std::uint32_t* const bg = panel + g * kTileColumns;
                float* const ci = cc + i * ldc + g * kTileColumns;
                if (twoRows && twoGroups)
                    tileBlock<2, 2>(ai, lda, bg, whole, ci, ldc, accumulate);
                else if (twoRows)
                    tileBlock<2, 1>(ai, lda, bg, whole, ci, ldc, accumulate);
                else if (twoGroups)
                    tileBlock<1, 2>(ai, lda, bg, whole, ci, ldc, accumulate);
                else
                    tileBlock<1, 1>(ai, lda, bg, whole, ci, ldc, accumulate);
            }
        }
        if (whole < pairs)
            vectorPanel(a, lda, panel, whole, pairs, r0, tiled, cc, ldc, columns, true);
        if (tiled < r1)
            vectorPanel(a, lda, panel, 0, pairs, tiled, r1, cc, ldc, columns, accumulate);
    }
    _tile_release();
}

}  // namespace

void bfloat16Tile(const std::uint32_t* a, std::size_t lda, const std::uint32_t* packed,
                  std::size_t k, std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1,
                  float* c, std::size_t ldc, bool accumulate, BFloat16Units units) {
    if (units == BFloat16Units::fastest && hasBFloat16Tiles())
        matrixTile(a, lda, packed, k, r0, r1, c0, c1, c, ldc, accumulate);
    else
        vectorTile(a, lda, packed, k, r0, r1, c0, c1, c, ldc, accumulate);
}

#else  // no such instructions on this target

bool hasBFloat16DotProducts() {
    return false;
}
bool hasBFloat16Tiles() {
    return false;
}
void toBFloat16Rows(float*, std::size_t, std::size_t, std::size_t, std::size_t) {}
void packTransposed(std::size_t, std::size_t, const std::function<void(std::size_t, float*)>&,
                    std::size_t, std::size_t, float*, std::uint32_t*) {}
void packPlain(const float*, std::size_t, std::size_t, std::size_t, std::size_t, std::size_t,
               std::uint32_t*) {}
void bfloat16Tile(const std::uint32_t*, std::size_t, const std::uint32_t*, std::size_t, std::size_t,
                  std::size_t, std::size_t, std::size_t, float*, std::size_t, bool, BFloat16Units) {
}

#endif

}  // namespace ml::whisper
