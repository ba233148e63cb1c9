#pragma once

// Matrix products in bfloat16, on the processor's matrix tiles (AMX) where it has them, else on
// its bfloat16 dot products (AVX-512 BF16): both operands rounded to bfloat16 (8 significant
// bits), products and sums in single precision. For the encoder when its compute units allow
// reduced precision. Nothing here may run unless hasBFloat16DotProducts().
//
// The left operand A is rows of bfloat16 pairs: row i holds A[i][0..k) in order, k padded with a
// zero to an even count (toBFloat16Rows). The right operand is packed in panels of
// kBFloat16PanelColumns columns (packTransposed, packPlain): for each pair of k, the panel's
// columns side by side, so that one vector load gives every column's two next values, and 16
// such rows of 16 columns make one tile of the right operand.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "ParallelGemm.h"

namespace ml::whisper {

// Whether the processor has the bfloat16 dot products, the system saves their registers and the
// kernels' level (activeInstructionSet()) includes them.
bool hasBFloat16DotProducts();
// Whether it also has bfloat16 matrix tiles (AMX) that this process may use (asked of the system
// once), within the kernels' level. They take the same products several times faster; where the vector dot products are no
// faster than single-precision FMA (as on processors that have the tiles), only they make the
// reduced precision pay.
bool hasBFloat16Tiles();

// What a product runs on: the fastest units the processor has, or its vector dot products alone.
enum class BFloat16Units { fastest, vectors };

constexpr std::size_t kBFloat16PanelColumns = 64;

// Pairs of bfloat16 in a row of k values.
constexpr std::size_t bfloat16Pairs(std::size_t k) {
    return (k + 1) / 2;
}
// Panels of a right operand with n columns.
constexpr std::size_t bfloat16Panels(std::size_t n) {
    return (n + kBFloat16PanelColumns - 1) / kBFloat16PanelColumns;
}
// 32-bit words of a packed right operand of n columns and inner size k.
constexpr std::size_t bfloat16PackedWords(std::size_t n, std::size_t k) {
    return bfloat16Panels(n) * bfloat16Pairs(k) * kBFloat16PanelColumns;
}

// Rounds rows [first, end) of k floats (row i at a + i · lda) to bfloat16 in place: row i's pairs
// then lie at the start of its own floats, as words a + i · lda (lda a float count). The floats
// are gone afterwards. Rounds to nearest even.
void toBFloat16Rows(float* a, std::size_t lda, std::size_t first, std::size_t end, std::size_t k);

// Packs the right operand of C = A · Bᵀ for B [n × k]: column j of the product is row j of B,
// which row(j, out) writes as k floats. Fills panels [firstPanel, endPanel) of `packed`
// (bfloat16PackedWords(n, k) words); `rowScratch` holds k floats. Columns past n are zeros.
void packTransposed(std::size_t n, std::size_t k,
                    const std::function<void(std::size_t, float*)>& row, std::size_t firstPanel,
                    std::size_t endPanel, float* rowScratch, std::uint32_t* packed);

// Packs the right operand of C = A · B for B [k × n] with row stride ldb, panels [firstPanel,
// endPanel).
void packPlain(const float* b, std::size_t ldb, std::size_t n, std::size_t k,
               std::size_t firstPanel, std::size_t endPanel, std::uint32_t* packed);

// C[r0, r1) × [c0, c1) = A · B (+ C when accumulate) for an inner size k, c0 a multiple of the
// panel width. `a`: row i's pairs at a + i · lda (lda in words). On the tiles, how an element's
// sum is taken depends on where it falls in the tile (its last rows, and a panel's last columns,
// go to the vector dot products): the same grid of tiles gives the same results.
void bfloat16Tile(const std::uint32_t* a, std::size_t lda, const std::uint32_t* packed,
                  std::size_t k, std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1,
                  float* c, std::size_t ldc, bool accumulate,
                  BFloat16Units units = BFloat16Units::fastest);

// C[m × n] = A · B + beta · C (beta 0 or 1) across the pool, each tile's epilogue(r0, r1, c0, c1)
// right after it, as parallelGemm does.
template <typename Epilogue = NoEpilogue>
void parallelBFloat16Gemm(std::size_t m, std::size_t n, std::size_t k, const std::uint32_t* a,
                          std::size_t lda, const std::uint32_t* packed, float beta, float* c,
                          std::size_t ldc, Epilogue&& epilogue = {},
                          BFloat16Units units = BFloat16Units::fastest) {
    forEachTile(
        m, n,
        [&](std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1) {
            bfloat16Tile(a, lda, packed, k, r0, r1, c0, c1, c, ldc, beta != 0.0f, units);
            epilogue(r0, r1, c0, c1);
        },
        kBFloat16PanelColumns);
}

}  // namespace ml::whisper
