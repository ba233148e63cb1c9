/*
 * Checks the conversions between float and ml::Float16 half-precision bits. Every one of the 65536
 * half patterns is widened to float and narrowed back, exact midpoints between neighbouring halves
 * are narrowed, and values out of range are narrowed. The bulk routines convertToFloat16 and
 * convertToFloat are compared bit for bit with the scalar toFloat and fromFloat.
 */
#include "ml/Float16.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

TEST(Float16, EveryHalfRoundTripsThroughFloat) {
    for (std::uint32_t b = 0; b < 65536; ++b) {
        const float f = ml::Float16::toFloat(static_cast<std::uint16_t>(b));
        const std::uint16_t back = ml::Float16::fromFloat(f);
        // A NaN need not keep its payload on the way back. It only has to stay a NaN: exponent
        // bits 10 to 14 all set and a nonzero 10-bit mantissa.
        if (std::isnan(f)) {
            EXPECT_EQ((back >> 10) & 31u, 31u);
            EXPECT_NE(back & 0x3ffu, 0u);
        } else {
            ASSERT_EQ(back, b) << "value " << f;
        }
    }
}

TEST(Float16, MidpointsRoundToEvenAndLargeValuesOverflow) {
    // The loop stops below 0x7bff, the largest finite half, so b + 1 is always finite and the
    // midpoint lies between two finite halves. For b = 0x3c00 (1.0) the next half is 1 + 2^-10,
    // the midpoint is 1 + 2^-11, and b is even, so the midpoint must narrow to 0x3c00.
    for (std::uint16_t b = 0; b < 0x7bff; ++b) {
        const double mid =
            (double(ml::Float16::toFloat(b)) + double(ml::Float16::toFloat(b + 1))) / 2;
        const float m = static_cast<float>(mid);
        // Only midpoints that float holds exactly are tested, since any other value would no
        // longer be a tie.
        if (double(m) != mid) continue;
        ASSERT_EQ(ml::Float16::fromFloat(m), (b & 1) ? b + 1 : b) << "between " << b;
    }
    EXPECT_EQ(ml::Float16::fromFloat(65504.f), 0x7bff);
    // 65520 lies halfway between 65504 (0x7bff, odd) and the next step, 65536. Ties go to even, so
    // it narrows to +infinity (0x7c00).
    EXPECT_EQ(ml::Float16::fromFloat(65520.f), 0x7c00);
    EXPECT_EQ(ml::Float16::fromFloat(-1e9f), 0xfc00);
    // 1e-8 is below half of the smallest subnormal, 2^-24 (about 5.96e-8), so it narrows to +0.
    EXPECT_EQ(ml::Float16::fromFloat(1e-8f), 0x0000);
}

TEST(Float16, BulkConversionsMatchScalar) {
    std::vector<float> in;
    // This gives 1003 values of both signs with magnitudes up to about 7300, all within the finite
    // half range.
    for (int i = 0; i < 1003; ++i) in.push_back(std::sin(float(i)) * float(i) * 7.3f);
    std::vector<ml::Float16> half(in.size());
    std::vector<float> out(in.size());
    ml::convertToFloat16(in.data(), half.data(), in.size());
    ml::convertToFloat(half.data(), out.data(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ(half[i].bits, ml::Float16::fromFloat(in[i]));
        EXPECT_EQ(out[i], ml::Float16::toFloat(half[i].bits));
    }
    // Every half, subnormals and infinities included, widens in bulk to the same bits (a NaN to a
    // NaN: F16C makes signalling NaNs quiet).
    std::vector<ml::Float16> every(65536);
    for (std::uint32_t b = 0; b < every.size(); ++b)
        every[b] = ml::Float16::fromBits(static_cast<std::uint16_t>(b));
    std::vector<float> wide(every.size());
    ml::convertToFloat(every.data(), wide.data(), every.size());
    for (std::uint32_t b = 0; b < every.size(); ++b) {
        const float scalar = ml::Float16::toFloat(static_cast<std::uint16_t>(b));
        if (std::isnan(scalar))
            ASSERT_TRUE(std::isnan(wide[b])) << "half " << b;
        else
            ASSERT_EQ(std::bit_cast<std::uint32_t>(wide[b]), std::bit_cast<std::uint32_t>(scalar))
                << "half " << b;
    }
}

}  // namespace
