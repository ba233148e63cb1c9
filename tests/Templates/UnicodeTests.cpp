// Canonical forms of texts: the two ways normalized() takes must agree, and a text with long
// runs of combining marks out of order must not cost the square of its length.
#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include <random>
#include <string>
#include <vector>

#include "templates/Unicode.h"

namespace templates {
namespace {

std::string utf8(const std::u32string& scalars) {
    std::string out;
    icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(scalars.data()),
                                  static_cast<std::int32_t>(scalars.size()))
        .toUTF8String(out);
    return out;
}

// Short texts, which the library normalises on its own, made of scalars that meet every step:
// bases that take marks, marks of several classes (one class that a precomposed letter also
// holds), precomposed letters, letters kept apart by composition exclusions, singletons, scalars
// that decompose to marks only, Hangul jamo and syllables, ill-formed bytes.
TEST(UnicodeTest, SortingMarksAgreesWithTheLibrary) {
    const std::u32string pieces[] = {
        U"a",          U"e",         U"o",      U"A",      U"K",      U"\u0301", U"\u0300",
        U"\u0316",     U"\u0327",    U"\u0323", U"\u0308", U"\u0344", U"\u0345", U"\u00E9",
        U"\u1E09",     U"\u1EC7",    U"\u0958", U"\u212B", U"\u212A", U"\u0F73", U"\u0F71",
        U"\u0F72",     U"\u1100",    U"\u1161", U"\u11A8", U"\uAC00", U"\uAC01", U"\u05B8",
        U"\u05BC",     U"\u0915",    U"\u093C", U"\u3099", U"\u304B", U" ",      U"\U0001D15E",
        U"\U00011099", U"\U000110BA"};
    std::mt19937 random(50);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> length(0, 12);
    for (int round = 0; round < 5000; ++round) {
        std::u32string text;
        for (int n = length(random); n > 0; --n) {
            text += pieces[pick(random)];
        }
        std::string bytes = utf8(text);
        if (round % 50 == 0) {
            bytes.push_back('\xC3');  // cut short
        }
        ASSERT_EQ(unicode::normalizedBySortingMarks(bytes), unicode::normalized(bytes))
            << "round " << round << " input " << testing::PrintToString(bytes);
    }
}

// The library's own order and the sorted one agree on long runs too, where the library takes
// the square of the run (kept short enough here to be quick).
TEST(UnicodeTest, LongRunsOfMarksAreNormalisedInOrder) {
    std::u32string text = U"a";
    text.append(300, U'\u0301');
    text.append(300, U'\u0316');
    text += U"e\u0301";
    std::u32string expected = U"\u00E1";
    expected.append(300, U'\u0316');
    expected.append(299, U'\u0301');
    expected += U"\u00E9";
    EXPECT_EQ(unicode::normalized(utf8(text)), utf8(expected));
}

}  // namespace
}  // namespace templates
