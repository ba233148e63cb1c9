#include "HalfVector.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#if defined(__F16C__) && defined(__FMA__) && defined(__AVX2__)
#include <immintrin.h>
#define ML_HALF_SIMD 1
#endif

namespace ml::whisper {

#if defined(ML_HALF_SIMD)

namespace {

#if defined(__AVX512F__)
constexpr std::size_t kWide = 16;
using Wide = __m512;
#define ML_WIDE(op) _mm512_##op
// The masked form: GCC 12's unmasked one starts from an undefined register and warns.
inline Wide loadHalf(const Float16* p) {
    return _mm512_maskz_cvtph_ps(0xffff, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
// The sixteen lanes folded to eight: lane i holds lanes i and i + 8. (Masked extractions: GCC
// 12's plain ones, and its cast, start from an undefined register and warn.)
inline __m256 fold(Wide v) {
    const __m512d both = _mm512_castps_pd(v);
    return _mm256_add_ps(_mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xf, both, 0)),
                         _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xf, both, 1)));
}
#else
constexpr std::size_t kWide = 8;
using Wide = __m256;
#define ML_WIDE(op) _mm256_##op
inline Wide loadHalf(const Float16* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
inline __m256 fold(Wide v) {
    return v;
}
#endif

// The operations both widths spell alike but for the prefix.
inline Wide loadFloat(const float* p) {
    return ML_WIDE(loadu_ps)(p);
}
inline void storeFloat(float* p, Wide v) {
    ML_WIDE(storeu_ps)(p, v);
}
inline Wide fma(Wide a, Wide b, Wide c) {
    return ML_WIDE(fmadd_ps)(a, b, c);
}
inline Wide zero() {
    return ML_WIDE(setzero_ps)();
}
inline Wide broadcast(float a) {
    return ML_WIDE(set1_ps)(a);
}
inline Wide add(Wide a, Wide b) {
    return ML_WIDE(add_ps)(a, b);
}
#undef ML_WIDE

// The columns past the last whole vector: as the first lanes of one where parts of vectors can
// be loaded, else one by one.
#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VL__)
#define ML_HALF_PARTS 1
// The first n < kWide lanes of a vector, the others zero; nothing past them is read or written.
inline __mmask16 firstLanes(std::size_t n) {
    return static_cast<__mmask16>((1u << n) - 1);
}
inline Wide loadHalfPart(const Float16* p, std::size_t n) {
    const __mmask16 m = firstLanes(n);
    return _mm512_maskz_cvtph_ps(m, _mm256_maskz_loadu_epi16(m, p));
}
#else
inline float widen(Float16 h) {
    return _cvtsh_ss(h.bits);
}
#endif

// How far ahead of the arithmetic a stream of halves is fetched, twice: into the core's
// second-level cache from far ahead, then into the first from near ahead. The hardware prefetcher
// alone keeps too few lines in flight for one core to read at its full rate, and so does a single
// fetch into the first level: each of those holds one of the few first-level miss buffers for the
// whole trip from memory. Measured on one core, products over 100 to 300 MB of halves (where they
// come from memory rather than the last-level cache): 4 KB ahead into the first level alone,
// 19–21 GB/s at 100–130 MB and 10–11 at 300 MB; with the far fetch 12 KB ahead into the second
// as well, 21–29 and 14–15, as fast as a plain read of the same bytes; from the last-level cache
// (40 MB) both read at its rate.
constexpr std::uintptr_t kNearBytes = 4096;
constexpr std::uintptr_t kFarBytes = 12288;
// Fetches stop at `end` (see the header).
inline void fetchAhead(const Float16* p, std::uintptr_t end) {
    // The near fetch first: issued behind a far one that waits for a free miss buffer, it waits
    // too, and the arithmetic catches up with it (measured from memory: 10 GB/s in place of 14).
    // Through integers: the addresses may lie past the end of the array, which they must not be
    // made from as pointers.
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
    if (at + kNearBytes < end)
        _mm_prefetch(reinterpret_cast<const char*>(at + kNearBytes), _MM_HINT_T0);
    if (at + kFarBytes < end)
        _mm_prefetch(reinterpret_cast<const char*>(at + kFarBytes), _MM_HINT_T1);
}
inline std::uintptr_t endOf(const Float16* p, std::size_t n) {
    return reinterpret_cast<std::uintptr_t>(p + n);
}

// Eight partial sums of one row's products, and its columns past the last whole vector summed
// apart in `tail`.
inline __m256 rowPartials(const Float16* row, std::size_t cols, const float* x, float& tail,
                          std::uintptr_t end) {
    Wide a = zero(), b = zero();
    std::size_t c = 0;
    for (; c + 2 * kWide <= cols; c += 2 * kWide) {
        fetchAhead(row + c, end);
        a = fma(loadHalf(row + c), loadFloat(x + c), a);
        b = fma(loadHalf(row + c + kWide), loadFloat(x + c + kWide), b);
    }
    if (c + kWide <= cols) {
        a = fma(loadHalf(row + c), loadFloat(x + c), a);
        c += kWide;
    }
    // The last columns one after the other, in order (widened together where lanes can be
    // loaded in part).
    float s = 0;
#if defined(ML_HALF_PARTS)
    if (c < cols) {
        alignas(64) float wide[kWide];
        _mm512_store_ps(wide, loadHalfPart(row + c, cols - c));
        for (std::size_t i = 0; c + i < cols; ++i)
            s = std::fma(wide[i], x[c + i], s);
    }
#else
    for (; c < cols; ++c)
        s = std::fma(widen(row[c]), x[c], s);
#endif
    tail = s;
    return fold(add(a, b));
}

// Lane i: the sum of the eight lanes of p[i], added in the same order for every i.
inline __m256 sumEach(__m256 p0, __m256 p1, __m256 p2, __m256 p3, __m256 p4, __m256 p5, __m256 p6,
                      __m256 p7) {
    const __m256 s0123 = _mm256_hadd_ps(_mm256_hadd_ps(p0, p1), _mm256_hadd_ps(p2, p3));
    const __m256 s4567 = _mm256_hadd_ps(_mm256_hadd_ps(p4, p5), _mm256_hadd_ps(p6, p7));
    return _mm256_add_ps(_mm256_permute2f128_ps(s0123, s4567, 0x20),
                         _mm256_permute2f128_ps(s0123, s4567, 0x31));
}

// Where fetches stop: `fetchEnd` if given, else the end of the rows' data.
inline std::uintptr_t fetchLimit(const Float16* w, std::size_t stride, std::size_t rows,
                                 std::size_t cols, const Float16* fetchEnd) {
    if (fetchEnd != nullptr)
        return reinterpret_cast<std::uintptr_t>(fetchEnd);
    return rows == 0 ? 0 : endOf(w, (rows - 1) * stride + cols);
}

}  // namespace

void gemvHalf(const Float16* w, std::size_t stride, std::size_t cols, const float* x,
              std::size_t rows, float* y, const Float16* fetchEnd) {
    // Eight rows at a time, each read through before the next, their sums reduced together.
    std::size_t r = 0;
    alignas(32) float tails[8];
    const std::uintptr_t end = fetchLimit(w, stride, rows, cols, fetchEnd);
    for (; r + 8 <= rows; r += 8) {
        const Float16* p = w + r * stride;
        const __m256 p0 = rowPartials(p, cols, x, tails[0], end);
        const __m256 p1 = rowPartials(p + stride, cols, x, tails[1], end);
        const __m256 p2 = rowPartials(p + 2 * stride, cols, x, tails[2], end);
        const __m256 p3 = rowPartials(p + 3 * stride, cols, x, tails[3], end);
        const __m256 p4 = rowPartials(p + 4 * stride, cols, x, tails[4], end);
        const __m256 p5 = rowPartials(p + 5 * stride, cols, x, tails[5], end);
        const __m256 p6 = rowPartials(p + 6 * stride, cols, x, tails[6], end);
        const __m256 p7 = rowPartials(p + 7 * stride, cols, x, tails[7], end);
        _mm256_storeu_ps(
            y + r, _mm256_add_ps(sumEach(p0, p1, p2, p3, p4, p5, p6, p7), _mm256_load_ps(tails)));
    }
    if (r == rows)
        return;
    // The last few rows go through the same reduction beside rows of zeros.
    __m256 p[8];
    for (std::size_t i = 0; i < 8; ++i) {
        tails[i] = 0;
        p[i] = r + i < rows ? rowPartials(w + (r + i) * stride, cols, x, tails[i], end)
                            : _mm256_setzero_ps();
    }
    alignas(32) float sums[8];
    _mm256_store_ps(sums, _mm256_add_ps(sumEach(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]),
                                        _mm256_load_ps(tails)));
    std::copy(sums, sums + (rows - r), y + r);
}

void gemvTransposedHalf(const Float16* w, std::size_t stride, std::size_t rows, std::size_t cols,
                        const float* a, float* y, const Float16* fetchEnd) {
    // A few vectors of columns at a time (half the vector registers), their sums held in
    // registers while the rows' parts stream past once each, one after the other: a single run of
    // memory where the matrix lies in one piece. Rows taken a few at a time would interleave as
    // many streams, which one core reads at a lower rate. Each column's sum is taken row by row.
    constexpr std::size_t kVectors = kWide;
    const std::uintptr_t end = fetchLimit(w, stride, rows, cols, fetchEnd);
    const std::size_t whole = cols / kWide * kWide;
    for (std::size_t c0 = 0; c0 < whole; c0 += kVectors * kWide) {
        const std::size_t vectors = std::min(kVectors, (whole - c0) / kWide);
        Wide sum[kVectors];
#pragma GCC unroll 16
        for (std::size_t j = 0; j < kVectors; ++j)
            sum[j] = j < vectors ? loadFloat(y + c0 + j * kWide) : zero();
        for (std::size_t r = 0; r < rows; ++r) {
            const Float16* row = w + r * stride + c0;
            for (std::size_t c = 0; c < vectors * kWide; c += 64 / sizeof(Float16))
                fetchAhead(row + c, end);
            const Wide ar = broadcast(a[r]);
#pragma GCC unroll 16
            for (std::size_t j = 0; j < kVectors; ++j) {
                if (j < vectors)
                    sum[j] = fma(ar, loadHalf(row + j * kWide), sum[j]);
            }
        }
#pragma GCC unroll 16
        for (std::size_t j = 0; j < kVectors; ++j) {
            if (j < vectors)
                storeFloat(y + c0 + j * kWide, sum[j]);
        }
    }
    // The columns past the last whole vector, summed row by row in the same way.
#if defined(ML_HALF_PARTS)
    if (whole < cols) {
        const std::size_t n = cols - whole;
        Wide sum = _mm512_maskz_loadu_ps(firstLanes(n), y + whole);
        for (std::size_t r = 0; r < rows; ++r)
            sum = fma(broadcast(a[r]), loadHalfPart(w + r * stride + whole, n), sum);
        _mm512_mask_storeu_ps(y + whole, firstLanes(n), sum);
    }
#else
    for (std::size_t c = whole; c < cols; ++c) {
        for (std::size_t r = 0; r < rows; ++r)
            y[c] = std::fma(a[r], widen(w[r * stride + c]), y[c]);
    }
#endif
}

#else  // portable fallback

void gemvHalf(const Float16* w, std::size_t stride, std::size_t cols, const float* x,
              std::size_t rows, float* y, const Float16*) {
    for (std::size_t r = 0; r < rows; ++r) {
        float s = 0;
        for (std::size_t c = 0; c < cols; ++c)
            s += x[c] * float(w[r * stride + c]);
        y[r] = s;
    }
}

void gemvTransposedHalf(const Float16* w, std::size_t stride, std::size_t rows, std::size_t cols,
                        const float* a, float* y, const Float16*) {
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < cols; ++c)
            y[c] += a[r] * float(w[r * stride + c]);
    }
}

#endif

}  // namespace ml::whisper
