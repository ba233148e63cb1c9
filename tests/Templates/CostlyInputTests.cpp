// Inputs that cost the most for their size, under the default limits: texts with long runs of
// combining marks out of order, arrays that share their members, filters whose output is far
// larger than their input, and variable names chosen to share a hash. Each ends with the right
// result or with a limit's error, in about the time and memory its input takes to read; each row
// runs on its own, so that it can be timed and measured alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../../bench/support/CollidingKeys.h"
#include "../VevidoCore/ThreadTime.h"
#include "templates/CompileLimits.h"
#include "templates/Expression.h"
#include "templates/Template.h"
#include "templates/TemplateError.h"

namespace templates {
namespace {

const std::string acute = "\u0301";       // class 230
const std::string graveBelow = "\u0316";  // class 220, which canonical order puts first

// 'a' and `count` marks of each class: the higher class first (`inOrder` false) or the lower
// (`inOrder` true). Both have one canonical form: U+00E1 followed by the marks.
std::string marked(std::size_t count, bool inOrder) {
    std::string text = "a";
    text.reserve(1 + 4 * count);
    for (const std::string* mark :
         inOrder ? std::vector{&graveBelow, &acute} : std::vector{&acute, &graveBelow}) {
        for (std::size_t i = 0; i < count; ++i) {
            text += *mark;
        }
    }
    return text;
}

std::string chatTemplate(const std::string& name) {
    const char* env = std::getenv("QUILLORA_SHARED_DIR");
    const std::filesystem::path path =
        std::filesystem::path(env != nullptr ? env : QUILLORA_SHARED_DIR) / "data" /
        "chat-templates" / (name + ".jinja");
    std::ifstream file(path);
    EXPECT_TRUE(file.good()) << path;
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// m and n: 400 KB texts of marks, canonically equivalent but for the order of their marks; m4
// and n4 the same at 4 MB; s and r the same at 1,021 bytes. (A mark cannot open a literal of
// the template: it would join the quote before it.)
const Template::Context& context() {
    static const Template::Context values = [] {
        const std::string m = marked(100'000, false);
        const auto message = [](const char* role, const std::string& content) {
            return Value::dictionaryLiteral({{"role", role}, {"content", content}});
        };
        return Template::Context{
            {"m", m},
            {"n", marked(100'000, true)},
            {"m4", marked(1'000'000, false)},
            {"n4", marked(1'000'000, true)},
            {"s", marked(255, false)},
            {"acute", acute},
            {"r", marked(255, true)},
            {"one_message", Value(std::vector<Value>{message("user", m)})},
            {"two_messages", Value(std::vector<Value>{message("user", m), message("user", m)})},
            {"add_generation_prompt", true},
        };
    }();
    return values;
}

struct Case {
    std::string name;
    std::string source;
    // What it renders, or the message of the runtime error it ends with.
    std::string outcome;
};

std::ostream& operator<<(std::ostream& out, const Case& c) {
    return out << c.name;
}

std::string outcomeOf(const std::string& source) {
    try {
        return Template(source, {}).render(context());
    } catch (const TemplateError& error) {
        return error.message();
    }
}

const std::string textLimit = "Text would exceed the limit of 67108864 bytes";
const std::string workLimit = "Rendering exceeded the limit of 1073741824 bytes built and read";

// Two arrays, each made by wrapping [1] in [x, x] `depth` times over: 2^depth leaves in
// `depth` + 1 arrays. (A loop would set its own a and b, and leave these as they were.)
std::string sharedArrays(int depth) {
    std::string source = "{% set a = [1] %}{% set b = [1] %}";
    for (int i = 0; i < depth; ++i) {
        source += "{% set a = [a, a] %}{% set b = [b, b] %}";
    }
    return source;
}

std::string qwen3Turns(int count) {
    std::string expected;
    for (int i = 0; i < count; ++i) {
        expected += "<|im_start|>user\n" + marked(100'000, false) + "<|im_end|>\n";
    }
    return expected + "<|im_start|>assistant\n";
}

std::vector<Case> cases() {
    const std::string loop = "{% set ns = namespace(c=0) %}{% for i in range(1000000) %}";
    const std::string counted = "{% set ns.c = ns.c + 1 %}{% endif %}{% endfor %}{{ ns.c }}";
    const std::string nearMisses = "{% set h = 'a' * 8000000 %}{% set k = 'a' * 250000 ~ 'b' %}";
    return {
        // Texts with long runs of marks out of order.
        {"ChatTemplateOneMarkedMessage", "{% set messages = one_message %}" + chatTemplate("qwen3"),
         qwen3Turns(1)},
        {"ChatTemplateTwoMarkedMessages",
         "{% set messages = two_messages %}" + chatTemplate("qwen3"), qwen3Turns(2)},
        {"Containment", "{{ 'b' in m }} {{ m in m }} {{ n in m }} {{ '\u00e1' in m }}",
         "false true true false"},
        // m is one character: a letter and its marks. Neither a part of it nor a mark at its end
        // is a prefix or a suffix; the whole is, in either order of its marks.
        {"PrefixAndSuffix",
         "{{ m.startswith('a') }} {{ m.startswith('\u00e1') }} {{ m.endswith(acute) }} "
         "{{ m.endswith(n) }} {{ n.startswith(m) }}",
         "false false false true true"},
        {"Unique", "{{ [m, n, m ~ 'x', n ~ 'x', 'x'] | unique | length }}", "3"},
        {"Sort", "{{ [m ~ 'b', 'b', n ~ 'a', 'a'] | sort | map('last') | join(' ') }}", "a b a b"},
        {"SortWithoutCase", "{{ [m ~ 'B', n ~ 'a'] | sort | map('last') | join }}", "aB"},
        {"EqualityOfFourMegabyteTexts", "{{ m4 == n4 }} {{ m4 < n4 ~ 'x' }} {{ m4 != n4 ~ 'x' }}",
         "true true true"},
        {"MillionComparisonsOfShortTexts", loop + "{% if s == r and not s < r %}" + counted,
         "1000000"},
        {"MillionComparisonsWithALiteral",
         loop + "{% if s == '" + marked(255, true) + "' %}" + counted, "1000000"},
        // A literal too long to keep the form of is normalised at each step, and counted.
        {"MillionComparisonsWithALongLiteral",
         loop + "{% if m == '" + marked(5'000, true) + "' %}" + counted, workLimit},
        // Arrays that share their members.
        {"EqualityOfSharedArrays",
         sharedArrays(40) + "{{ a == b }} {{ a == [b[0], [b[0][0], a[0][1]]] }}", "true true"},
        {"SelectEqualSharedArrays",
         sharedArrays(40) + "{{ [a, b, 1, [b, 1]] | select('equalto', a) | list | length }}", "2"},
        {"UniqueSharedArrays",
         sharedArrays(40) + "{{ [a, b, [b[0], a[1]], [a]] | unique | length }}", "2"},
        {"ContainmentOfSharedArrays", sharedArrays(40) + "{{ b in [1, a] }}", "true"},
        {"SortSharedArrays", sharedArrays(40) + "{{ [a, b] | sort | length }}", textLimit},
        // Filters whose output outgrows their input.
        {"PrettyPrintSharedArray", sharedArrays(24) + "{{ a | pprint | length }}", textLimit},
        {"JSONOfSharedArray", sharedArrays(24) + "{{ a | tojson | length }}",
         "JSON text would exceed the limit of 67108864 bytes"},
        {"WordWrapOneOfWords", "{{ ('ab ' * 20000000) | wordwrap(1) | length }}", textLimit},
        {"WordWrapOneOfOneWord", "{{ ('a' * 60000000) | wordwrap(1) | length }}", textLimit},
        {"WordWrapThree", "{{ ('a' * 66000000) | wordwrap(3) | length }}", textLimit},
        {"WordWrapWithinTheLimit", "{{ ('abcd ' * 12000000) | wordwrap(79) | length }}",
         "59999999"},
        {"UrlizeOfLinks", "{{ ('www.a.io ' * 6000000) | urlize | length }}", textLimit},
        {"UrlizeOfWords", "{{ ('word ' * 12000000) | urlize | length }}", "60000000"},
        {"UrlizeOfOneLongLink", "{{ ('http://' ~ 'a' * 30000000) | urlize | length }}", "60000029"},
        {"ReplaceEmpty", "{{ ('a' * 30000000) | replace('', 'b') | length }}", "60000001"},
        {"ReplaceEmptyPastTheLimit", "{{ ('a' * 40000000) | replace('', 'b') | length }}",
         textLimit},
        {"Join", "{{ ['x' * 40000000, 'y' * 40000000] | join | length }}", textLimit},
        {"JoinWithinTheLimit", "{{ ['x' * 30000000, 'y' * 30000000] | join | length }}",
         "60000000"},
        {"Center", "{{ ('x' * 1000) | center(60000000) | length }}", "60000000"},
        {"Indent", "{{ ('a\n' * 20000000) | indent(2) | length }}", textLimit},
        {"Format", "{{ '%s%s' | format('x' * 40000000, ['y' * 30000000]) | length }}", textLimit},
        {"Escape", "{{ ('<' * 20000000) | escape | length }}", textLimit},
        {"Urlencode", "{{ ('\u00e9' * 20000000) | urlencode | length }}", textLimit},
        {"XMLAttributesOfSharedArray", sharedArrays(24) + "{{ {'a': a} | xmlattr | length }}",
         textLimit},
        {"StripTags", "{{ ('<b>x</b> ' * 6000000) | striptags | length }}", "11999999"},
        {"StripTagsOfOpeningsOnly", "{{ ('<' * 10000000) | striptags | length }}", "10000000"},
        // Needles that nearly match everywhere: each search costs about the text's length, and
        // searched for again and again they end at the work limit.
        {"NearMissSplitAndReplace",
         nearMisses + "{{ h.split(k) | length }} {{ h | replace(k, 'b') | length }}", "1 8000000"},
        // Each occurrence in a text that is not its own canonical form is taken back to the
        // text's bytes, by one walk over it.
        {"ReplaceInATextOfDecomposedLetters",
         "{{ (('e' ~ acute ~ 'x') * 300000) | replace('\u00e9', '-') | length }}", "600000"},
        // Occurrences whose ends two scalars do not settle: each asks the segmentation, which
        // picks up where it stopped, so a text of them is segmented once whatever they number.
        {"ReplaceEmojiSideBySide",
         "{{ ('\U0001F44D' * 1000000) | replace('\U0001F44D', '-') | length }}", "1000000"},
        {"SplitOneLongJoinedEmoji",
         "{% set e = '\U0001F469\u200D' * 1000000 ~ '\U0001F469' %}"
         "{{ e.split('\U0001F469') | length }} {{ '\U0001F469' in e }}",
         "1 false"},
        {"NearMissContainmentInALoop",
         nearMisses + "{% for i in range(1000) %}{{ 'x' if k in h }}{% endfor %}", workLimit},
        {"StripOfManyCharacters", "{{ ('ab' * 5000000 ~ 'c').strip('b' * 5000000 ~ 'a') }}", "c"},
        // Filters that walk a long text by its characters.
        {"Reverse", "{{ ('ab' * 30000000) | reverse | length }}", "60000000"},
        {"BackwardSlice", "{{ ('\u00e9b' * 5000000)[::-2] }}", std::string(5000000, 'b')},
        {"Truncate", "{{ ('a ' * 30000000) | truncate(50000000) | length }}", "50000002"},
        {"Random", "{{ ('ab' * 30000000) | random | length }}", "1"},
    };
}

class CostlyInputTest : public testing::TestWithParam<Case> {};

TEST_P(CostlyInputTest, EndsWithTheResultOrALimit) {
    EXPECT_EQ(outcomeOf(GetParam().source), GetParam().outcome);
}

INSTANTIATE_TEST_SUITE_P(Rows, CostlyInputTest, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// Names chosen to share every bit of a fixed hash of names (as a template's author can work out
// ahead of time) cost what as many ordinary names of the same length do, however a scope takes
// them in: set in the root, from the context, as a macro's parameters. Under the fixed hash they
// shared one probe chain of the scope's index and took 30 to 140 times as long.
TEST(CostlyNamesTest, NamesChosenAgainstAFixedHashCostWhatOrdinaryOnesDo) {
    constexpr std::size_t count = 4096;
    const std::vector<std::string> chosen = bench::templateNameCollisions(count);
    const std::vector<std::string> ordinary = bench::ordinaryTemplateNames(count);
    ASSERT_EQ(chosen.front().size(), ordinary.front().size());

    std::set<std::uint64_t> hashes;
    for (const std::string& name : chosen) {
        hashes.insert(scopeNameHash(name));
    }
    // 4096 random 64-bit values do not meet.
    EXPECT_EQ(hashes.size(), count);

    const struct {
        const char* name;
        std::string (*source)(const std::vector<std::string>&);
        bool fromContext;
    } shapes[] = {
        {"set in the root",
         [](const std::vector<std::string>& names) {
             std::string source;
             for (const std::string& name : names) {
                 source += "{% set " + name + " = 1 %}";
             }
             return source + "{{ " + names.front() + " }}{{ " + names.back() + " }}";
         },
         false},
        {"from the context",
         [](const std::vector<std::string>& names) {
             return "{{ " + names.front() + " }}{{ " + names.back() + " }}";
         },
         true},
        {"macro parameters",
         [](const std::vector<std::string>& names) {
             std::string source = "{% macro m(";
             for (const std::string& name : names) {
                 source += name + "=1, ";
             }
             return source + "z=0) %}{{ " + names.front() + " }}{{ " + names.back() +
                    " }}{% endmacro %}{{ m() }}";
         },
         false},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const auto render = [&](const std::vector<std::string>& names) {
            Template::Context context;
            if (shape.fromContext) {
                for (const std::string& name : names) {
                    context[name] = 1;
                }
            }
            return [compiled = Template(shape.source(names), {}), context] {
                EXPECT_EQ(compiled.render(context), "11");
            };
        };
        const auto [chosenSeconds, ordinarySeconds] =
            vevidocore::testing::leastThreadSeconds(render(chosen), render(ordinary), 5);
        EXPECT_LT(chosenSeconds, 3 * ordinarySeconds)
            << chosenSeconds << " s for the chosen names, " << ordinarySeconds
            << " s for ordinary ones";
    }
}

// `unit(i)` for i = 0, 1, ... joined until the text holds at least `bytes`.
template <class Unit>
std::string joined(std::size_t bytes, const Unit& unit) {
    std::string text;
    for (std::size_t i = 0; text.size() < bytes; ++i) {
        text += unit(i);
    }
    return text;
}

std::string repeated(std::size_t bytes, const std::string& unit) {
    return joined(bytes, [&](std::size_t) { return unit; });
}

// A source of about 4 MiB may hold 7 MiB under a floor of 1 MiB.
constexpr std::size_t sourceBytes = std::size_t{4} << 20;
const CompileLimits lowered{.minimumMemory = std::size_t{1} << 20};

// Sources made mostly of tags, whose trees take tens of bytes per byte of text, are refused once
// the tree would outgrow the limit: not one shape of the tree escapes the count.
TEST(CompileMemoryTest, SourcesMadeMostlyOfTagsAreRefused) {
    const auto numbered = [](const char* before, const char* after) {
        return [=](std::size_t i) { return before + std::to_string(i) + after; };
    };
    const struct {
        const char* name;
        std::string source;
    } cases[] = {
        {"expressions", repeated(sourceBytes, "{{ x }}")},
        // The limit ends the compilation where it is crossed, before the lexer reaches the end.
        {"expressions before an unclosed comment", repeated(sourceBytes, "{{ x }}") + "{#"},
        {"chat template", repeated(sourceBytes, chatTemplate("qwen3"))},
        {"comments", repeated(sourceBytes, "{##}")},
        {"expressions beyond ASCII", repeated(sourceBytes, "{{ \u00e9 }}\r\n")},
        {"array of names", "{{ [" + repeated(sourceBytes, "x, ") + "] }}"},
        {"object of names", "{{ {" + joined(sourceBytes, numbered("k", ": x, ")) + "} }}"},
        {"keyword arguments", "{{ f(" + joined(sourceBytes, numbered("k", "=x, ")) + "z=x) }}"},
        {"macro parameters",
         "{% macro m(" + joined(sourceBytes, numbered("p", ", ")) + "q) %}{% endmacro %}"},
        {"loop variables",
         "{% for " + joined(sourceBytes, numbered("v", ", ")) + "w in x %}{% endfor %}"},
    };
    for (const auto& c : cases) {
        try {
            const Template compiled(c.source, {}, lowered);
            ADD_FAILURE() << c.name << " compiled";
        } catch (const TemplateError& error) {
            EXPECT_EQ(error.errorCase(), TemplateError::Case::parser) << c.name;
            EXPECT_EQ(error.message(),
                      "Compiling the template would take more than the limit of 7 MiB of memory.")
                << c.name;
        }
    }
}

// Text costs about its length, however it is written, and compiles under the same limit.
TEST(CompileMemoryTest, SourcesMadeMostlyOfTextCompile) {
    const std::string cases[] = {
        repeated(sourceBytes, "Answer in the language of the question. "),
        repeated(sourceBytes, "R\u00e9ponds dans la langue de la question \u4e2d\u6587\r\n"),
        "{{ '" + repeated(sourceBytes, "an apostrophe \\' and a line feed \\n ") + "' }}",
        "{% if true -%}" + repeated(sourceBytes, "text\t") + "{%- endif %}",
    };
    for (const std::string& source : cases) {
        const Template compiled(source, {}, lowered);
        EXPECT_EQ(compiled.render({}), Template(source, {}).render({})) << source.substr(0, 40);
    }
}

}  // namespace
}  // namespace templates
