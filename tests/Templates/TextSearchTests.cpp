#include "templates/TextSearch.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "templates/RenderBudget.h"
#include "templates/TemplateError.h"

namespace templates {
namespace {

// Every occurrence, overlapping ones included, as the search offers them.
std::vector<std::size_t> offered(const TextSearch& search, std::string_view text) {
    std::vector<std::size_t> found;
    search.findAccepted(text, 0, [&](std::size_t at) {
        found.push_back(at);
        return false;
    });
    return found;
}

std::vector<std::size_t> everyOccurrence(std::string_view text, std::string_view needle) {
    std::vector<std::size_t> found;
    for (std::size_t at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + 1)) {
        found.push_back(at);
    }
    return found;
}

// Texts over two or three letters hold the periodic needles, the near misses and the overlaps
// that each branch of the search meets.
TEST(TextSearchTest, FindsWhatAPlainSearchFinds) {
    std::mt19937 random(57);
    for (int round = 0; round < 20000; ++round) {
        const char top = round % 2 == 0 ? 'b' : 'c';
        std::uniform_int_distribution<int> letter('a', top);
        const auto make = [&](std::size_t length) {
            std::string s(length, 'a');
            for (char& c : s) {
                c = static_cast<char>(letter(random));
            }
            return s;
        };
        const std::string text = make(std::uniform_int_distribution<std::size_t>(0, 40)(random));
        const std::string needle = make(std::uniform_int_distribution<std::size_t>(0, 12)(random));
        const TextSearch search(needle);
        const std::size_t from = std::uniform_int_distribution<std::size_t>(0, 4)(random);
        ASSERT_EQ(search.find(text, from), text.find(needle, from)) << text << " / " << needle;
        if (!needle.empty()) {
            ASSERT_EQ(offered(search, text), everyOccurrence(text, needle))
                << text << " / " << needle;
        }
    }
}

TEST(TextSearchTest, NearMissesAndLongNeedles) {
    const std::string text = std::string(100000, 'a');
    for (const std::string& needle :
         {std::string(5000, 'a') + "b", "b" + std::string(5000, 'a'),
          std::string(2500, 'a') + "b" + std::string(2500, 'a'), std::string(5000, 'a')}) {
        EXPECT_EQ(TextSearch(needle).find(text), text.find(needle));
    }
    const std::string periodic = "abcabcabd";
    const std::string haystack = std::string("abcabc") + "abcabcabd" + "abcabcabd";
    EXPECT_EQ(offered(TextSearch(periodic), haystack), (std::vector<std::size_t>{6, 15}));
    EXPECT_EQ(TextSearch("").find("abc", 3), 3u);
    EXPECT_EQ(TextSearch("").find("abc", 4), TextSearch::npos);
    EXPECT_EQ(TextSearch("abc").find("ab"), TextSearch::npos);
}

// What a search counts follows what it compares: about the text's length, however many
// occurrences it offers on the way.
TEST(TextSearchTest, CountsAboutTheTextsLength) {
    std::string text;
    for (int i = 0; i < 1'000'000; ++i) {
        text += "xab";
    }
    RenderLimits limits;
    limits.maximumWork = 0;
    RenderBudget budget(limits);
    std::size_t offered = 0;
    TextSearch("ab").findAccepted(text, 0, [&](std::size_t) {
        ++offered;
        return false;
    });
    EXPECT_EQ(offered, 1'000'000u);
    EXPECT_LE(budget.work(), 2 * text.size());
}

// A search counts what it compares as it goes: one that would compare more than is left stops
// at the limit, having counted up to it, rather than after the whole search.
TEST(TextSearchTest, StopsWhereTheWorkLimitRunsOut) {
    const std::string text(8 << 20, 'a');
    const std::string needle = "b" + std::string(1000, 'a');
    RenderLimits limits;
    limits.maximumWork = 4 << 20;
    RenderBudget budget(limits);
    try {
        TextSearch(needle).find(text);
        FAIL() << "the search ended within the limit";
    } catch (const TemplateError& error) {
        EXPECT_EQ(error.message(), "Rendering exceeded the limit of 4194304 bytes built and read");
    }
    EXPECT_LE(budget.work(), limits.maximumWork);
    EXPECT_GT(budget.work(), limits.maximumWork - (128 << 10));
}

}  // namespace
}  // namespace templates
