// Canonical forms of texts: the two ways normalized() takes must agree, and a text with long
// runs of combining marks out of order must not cost the square of its length.
#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include <algorithm>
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

// Random texts of the scalars each rule of character boundaries turns on: CR and LF, controls,
// marks of two classes, a spacing mark, a prefix, a virama, emoji with and without a joiner,
// regional indicators, Hangul jamo and syllables, and letters that normalisation composes.
const std::u32string boundaryPieces[] = {
    U"a",          U"x",          U"\r",         U"\n",         U"\t",     U"\u0301",
    U"\u0323",     U"\u200D",     U"\u0903",     U"\u0600",     U"\u0915", U"\u094D",
    U"\u00E9",     U"e\u0301",    U"\u1100",     U"\u1161",     U"\u11A8", U"\uAC00",
    U"\U0001F469", U"\U0001F4BB", U"\U0001F1E9", U"\U0001F1EA", U"\u0308", U" "};

std::string randomBoundaryText(std::mt19937& random) {
    std::uniform_int_distribution<std::size_t> pick(0, std::size(boundaryPieces) - 1);
    std::u32string text;
    for (int n = std::uniform_int_distribution<int>(0, 10)(random); n > 0; --n) {
        text += boundaryPieces[pick(random)];
    }
    return utf8(text);
}

// The boundaries the two scalars around an offset settle, and the segmentation that the rest
// take, agree with a segmentation of the whole text.
TEST(UnicodeTest, CharacterBoundariesAgreeWithSegmentation) {
    std::mt19937 random(63);
    for (int round = 0; round < 20000; ++round) {
        const std::string text = unicode::normalized(randomBoundaryText(random));
        const std::vector<std::size_t> boundaries = unicode::graphemeBoundaries(text);
        for (std::size_t offset = 0; offset <= text.size(); ++offset) {
            const bool expected =
                std::find(boundaries.begin(), boundaries.end(), offset) != boundaries.end();
            ASSERT_EQ(unicode::isCharacterBoundary(text, offset), expected)
                << testing::PrintToString(text) << " at " << offset;
        }
    }
}

// The occurrences a search hands on are those a plain search finds whose ends are character
// boundaries of the canonical form, and a text and its canonical form give the same ones: the
// texts they make when each occurrence is replaced are canonically equivalent.
TEST(UnicodeTest, OccurrencesAreRunsOfWholeCharacters) {
    std::mt19937 random(64);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(boundaryPieces) - 1);
    const auto replaced = [](std::string_view text, std::string_view form,
                             std::string_view needle) {
        std::string out;
        std::size_t kept = 0;
        unicode::forEachCanonicalOccurrence(text, form, needle,
                                            [&](std::size_t start, std::size_t end) {
                                                out.append(text.substr(kept, start - kept));
                                                out += '-';
                                                kept = end;
                                                return true;
                                            });
        return out.append(text.substr(kept));
    };
    for (int round = 0; round < 20000; ++round) {
        const std::string text = randomBoundaryText(random);
        const std::string form = unicode::normalized(text);
        std::u32string needleScalars = boundaryPieces[pick(random)];
        if (round % 3 == 0) {
            needleScalars += boundaryPieces[pick(random)];
        }
        const std::string needle = unicode::normalized(utf8(needleScalars));
        const std::vector<std::size_t> boundaries = unicode::graphemeBoundaries(form);
        const auto isBoundary = [&](std::size_t offset) {
            return std::find(boundaries.begin(), boundaries.end(), offset) != boundaries.end();
        };
        std::string expected;
        std::size_t kept = 0;
        for (std::size_t at = form.find(needle); at != std::string::npos;) {
            if (isBoundary(at) && isBoundary(at + needle.size())) {
                expected.append(form, kept, at - kept);
                expected += '-';
                kept = at + needle.size();
                at = form.find(needle, kept);
            } else {
                at = form.find(needle, at + 1);
            }
        }
        expected.append(form, kept);
        const std::string context =
            testing::PrintToString(text) + " / " + testing::PrintToString(needle);
        ASSERT_EQ(replaced(form, form, needle), expected) << context;
        ASSERT_EQ(unicode::normalized(replaced(text, form, needle)), unicode::normalized(expected))
            << context;
        ASSERT_EQ(unicode::containsCanonical(form, needle), expected != form || kept != 0)
            << context;
    }
}

// Trimming reads the scalars at the end back from the end; what it keeps is what reading the
// whole text from the front keeps, ill-formed sequences included.
TEST(UnicodeTest, TrimmingBackFromTheEndReadsAsFromTheFront) {
    const std::string pieces[] = {" ",
                                  "\n",
                                  "a",
                                  "\xC3\xA9",
                                  "\xE3\x80\x80",
                                  "\xC2\xA0",
                                  "\xEF\xBF\xBD",
                                  "\xF0\x9F\x91\x8D",
                                  "\xC3",
                                  "\x80",
                                  "\xE2\x82",
                                  "\xF0\x9F\x91",
                                  "\xED\xA0\x80",
                                  "\xC0\x80",
                                  "\xF4\x90\x80\x80",
                                  "\xBF\xBF"};
    const unicode::ScalarSet set("\xEF\xBF\xBD\xF0\x9F\x91\x8D a");
    const auto inSet = [&set](char32_t scalar) { return set.contains(scalar); };
    std::mt19937 random(65);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        for (int n = std::uniform_int_distribution<int>(0, 8)(random); n > 0; --n) {
            text += pieces[pick(random)];
        }
        const auto check = [&](const auto& strip) {
            const std::vector<unicode::Scalar> all = unicode::scalars(text);
            std::size_t first = 0;
            std::size_t last = all.size();
            while (first < last && strip(all[first].value)) {
                ++first;
            }
            while (last > first && strip(all[last - 1].value)) {
                --last;
            }
            const std::string_view expected =
                first == last ? std::string_view()
                              : std::string_view(text).substr(
                                    all[first].offset, all[last - 1].offset + all[last - 1].length -
                                                           all[first].offset);
            ASSERT_EQ(unicode::trimmed(text, strip, true, true), expected)
                << testing::PrintToString(text);
        };
        check(unicode::isSpaceOrLineBreak);
        check(inSet);
    }
}

}  // namespace
}  // namespace templates
