// Golden renders of the built-in filters, tests, global functions and methods, and their messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "GoldenRenders.h"
#include "templates/Globals.h"
#include "templates/PropertyMembers.h"
#include "templates/Template.h"
#include "templates/TemplateError.h"

namespace templates {
namespace {

// The one variable every render sees: messages, three dictionaries of which the last has no role
// key, so filters over 'role' meet a missing attribute. In SelectionAndAggregates, selectattr
// keeps only "hi", and rejectattr keeps both "yo" and "no role", because the missing role is not
// equal to 'user'.
Template::Context context() {
    return {
        {"messages", Value(std::vector<Value>{
                         Value::dictionaryLiteral({{"role", "user"}, {"content", "hi"}}),
                         Value::dictionaryLiteral({{"role", "assistant"}, {"content", "yo"}}),
                         Value::dictionaryLiteral({{"content", "no role"}}),
                     })},
    };
}

// Parses the source anew on each call and renders it against context(); whatever parsing or
// rendering throws leaves this function unchanged.
std::string render(const std::string& source) {
    return Template(source, {}).render(context());
}

// Folds both outcomes into one string so a golden can name either: a successful render comes back
// behind the prefix "rendered: ", and a TemplateError comes back as its bare message. Any other
// exception type is not caught and fails the calling test.
std::string runtimeError(const std::string& source) {
    try {
        // The prefix keeps a render whose output happens to equal an expected message from passing
        // as that error.
        return "rendered: " + render(source);
    } catch (const TemplateError& error) {
        return error.message();
    }
}

// Each Golden's source goes through render() and its output is compared with the expected text by
// expectGoldens.
void expectRenders(std::initializer_list<Golden> cases) {
    expectGoldens(cases, [](const std::string& source) { return render(source); });
}

// Each source fails to render, whatever the message.
void expectFailures(std::initializer_list<const char*> sources) {
    // rfind from position 0 only looks for the prefix at the very start, so the check fails just
    // when runtimeError reported a successful render; a TemplateError with any message passes.
    for (const char* source : sources) {
        EXPECT_EQ(runtimeError(source).rfind("rendered: ", 0), std::string::npos) << source;
    }
}

// The message must match exactly; a source that renders shows up as a mismatch beginning with
// "rendered: ".
void expectErrors(std::initializer_list<Golden> cases) {
    for (const Golden& c : cases) {
        EXPECT_EQ(runtimeError(c.source), c.expected) << c.source;
    }
}

// Argument binding shared by all filters: count and length agree, d and e stand for default and
// escape, and a positional argument past those a filter takes (join's 99) is dropped without
// error. Keyword arguments are checked: unknown names, a name given twice and a missing required
// argument each get a message naming the filter kind, not the filter.
TEST(BuiltinFilters, Binding) {
    expectRenders({
        {"{{ [1, 2] | count }}{{ [1, 2] | length }}{{ none | d(5) }}{{ '<' | e }}", "22&lt;"},
        {"{{ [{'n': 'a'}, {'n': 'b'}] | join(',', 'n', 99) }}", "a,b"},
    });
    // join's first parameter is called 'separator', so giving it again as a keyword is a
    // duplicate; default's required parameter is 'default_value' and groupby's is 'attribute'.
    expectErrors({
        {"{{ 'a' | upper(x=1) }}", "Unexpected keyword argument 'x' for filter."},
        {"{{ [1] | join(',', separator='-') }}",
         "Argument 'separator' passed both positionally and as keyword."},
        {"{{ 1 | default }}", "Missing required argument 'default_value' for filter."},
        {"{{ [1] | groupby }}", "Missing required argument 'attribute' for filter."},
        {"{{ 1 | nosuch }}", "Unknown filter: nosuch"},
    });
}

// Sequence filters on arrays, strings and other values. length counts whole characters, so the e
// with its following mark counts once and the first string gives 5, while an undefined name gives
// 0. default replaces only undefined unless its second argument is true, so none renders empty and
// false stays false.
TEST(BuiltinFilters, Sequences) {
    // slice deals items in turn into the requested number of lists, [1, 3, 5] and [2, 4], and pads
    // the short ones with the fill value, or with none, which renders empty, giving "4, ]". batch
    // cuts consecutive runs and pads the last the same way. A string given to slice gives [] even
    // with an unknown keyword.
    expectRenders({
        {"{{ 'he\xCC\x81llo' | length }}{{ undefinedName | length }}", "50"},
        {"{{ [1, 'a', none] | join('-') }}[{{ [] | join }}]", "1-a-[]"},
        {"{{ [{'k': 1}, {}, {'k': 3}] | join(',', attribute='k') }}", "1,,3"},
        {"{{ undefinedName | default(5) }}{{ none | default(5) }}{{ false | default(5) }}"
         "{{ false | default(5, true) }}[{{ '' | default('', true) }}]",
         "5false5[]"},
        {"[{{ [] | first }}{{ '' | first }}]{{ [1, 2] | last }}{{ 'abc' | reverse }}", "[]2cba"},
        {"[{{ 'xe\xCC\x81' | last }}{{ '' | last }}{{ 'e\xCC\x81"
         "x' | first }}]",
         "[e\xCC\x81"
         "e\xCC\x81]"},
        {"{{ {'a': 1} | random }}[{{ 7 | random }}]", "a[]"},
        {"{{ {'a': 1, 'b': 2} | list }}{{ 'ab' | list }}{{ 5 | list }}", "[1, 2]['a', 'b'][]"},
        {"{{ {1: 'x', 'k': 'y'} | items }}{{ [1] | items }}", "[[1, 'x'], ['k', 'y']][]"},
        {"{{ [1, 2, 3, 4, 5] | slice(2) }}{{ [1, 2, 3, 4, 5] | slice(2, 0) }}",
         "[[1, 3, 5], [2, 4, ]][[1, 3, 5], [2, 4, 0]]"},
        {"{{ [1, 2, 3] | slice(5) }}{{ [] | slice(3) }}{{ 'ab' | slice(2, nope=1) }}",
         "[[1], [2], [3], [], []][[], [], []][]"},
        {"{{ [1, 2, 3, 4, 5] | batch(2) }}{{ [1, 2, 3, 4, 5] | batch(5) }}{{ [] | batch(2) }}",
         "[[1, 2], [3, 4], [5, ]][[1, 2, 3, 4, 5]][]"},
    });
    // These filters name the types they accept; a string is not an array for join, and a
    // dictionary is neither for first or reverse.
    expectErrors({
        {"{{ 'ab' | join }}", "join filter requires array"},
        {"{{ {} | first }}", "first filter requires array or string"},
        {"{{ {} | reverse }}", "reverse filter requires array or string"},
        {"{{ {} | attr(0) }}", "attr filter requires attribute parameter"},
    });
    // Unlike an undefined name, none has no length; zero slices and a batch size of zero must fail
    // too.
    expectFailures({"{{ none | length }}", "{{ [1] | slice(0) }}", "{{ [1] | batch(0) }}"});
}

// Selection and aggregates. map with no filter name or over an empty array gives []; an unknown
// name only errors once an element reaches it. select and reject without a test split on
// truthiness, with 0, '', [] and none falsy. The 'items' case expects the element kept although
// that key holds an empty list.
TEST(BuiltinFilters, SelectionAndAggregates) {
    expectRenders({
        {"{{ ['a', 'b'] | map('upper') }}{{ [] | map('nosuch') }}{{ [1] | map() }}",
         "['A', 'B'][][]"},
        {"{{ [{'name': 'a'}, {}] | map(attribute='name') }}"
         "{{ [{'name': 'a'}, {}] | map(attribute='name', default='x') }}"
         "{{ [[1, 2], [3]] | map(attribute=0) }}",
         "['a', ]['a', 'x'][1, 3]"},
        {"{{ [0, 1, '', 'a', [], none] | select }}{{ [0, 1, '', 'a', [], none] | reject }}",
         "[1, 'a'][0, '', [], ]"},
        {"{{ [1, 2, 3] | select('odd') }}{{ [3, 4, 6] | reject('divisibleby', 3) }}", "[1, 3][4]"},
        {"{{ messages | selectattr('role', 'equalto', 'user') | map(attribute='content') | "
         "join }}|{{ messages | rejectattr('role', 'equalto', 'user') | "
         "map(attribute='content') | join(',') }}",
         "hi|yo,no role"},
        {"{{ [{'x': 0}, {'x': 1}, {}] | selectattr('x') }}"
         "{{ [{'x': 0}, {'x': 1}, {}] | rejectattr('x') }}{{ 'abc' | selectattr }}",
         "[{'x': 1}][{'x': 0}, {}][]"},
        {"{{ [{'items': []}] | selectattr('items') | length }}", "1"},
        {"{{ [1, 2, 3] | sum }} {{ [1, 2.5] | sum }} {{ [] | sum(start=10) }} "
         "{{ 'abc' | sum(start=10) }} {{ [{'n': 1}, {'n': 2}] | sum(attribute='n') }} "
         "{{ ['a', 'b'] | sum }} {{ [[1], [2]] | sum(start=[]) }}",
         "6 3.5 10 0 3 0ab [1, 2]"},
        {"{{ [3, 1, 2] | max }}{{ [3, 1, 2] | min }}[{{ [] | max }}]{{ ['a', 'B'] | max }}"
         "{{ ['a', 'B'] | max(true) }}{{ ['A', 'a'] | max }}",
         "31[]BaA"},
        {"{{ [2, 2.0] | max }} {{ [2.0, 2] | min }} {{ [1, 'a', 3] | max }} {{ [true, 5] | min }}",
         "2 2.0 3 true"},
        {"{{ [{'n': 1, 'i': 0}, {'n': 5, 'i': 1}, {'n': 5, 'i': 2}] | max(attribute='n') }}",
         "{'n': 5, 'i': 1}"},
    });
    // sum starts from 0, so an array element cannot be added, and a missing attribute shows as
    // empty in the message. max and min report their two operands in opposite order.
    expectErrors({
        {"{{ [1] | map('nosuch') }}", "Unknown filter: nosuch"},
        {"{{ [1] | select('nosuch') }}", "Unknown test: nosuch"},
        {"{{ [] | selectattr(1) }}", "selectattr filter requires attribute parameter"},
        {"{{ [1] | selectattr }}", "Missing required argument 'attribute' for filter."},
        {"{{ [[1]] | sum }}", "Cannot add values of different types (0 and [1])"},
        {"{{ [{'m': 1}] | sum(attribute='n') }}", "Cannot add values of different types (0 and )"},
        {"{{ [{'n': 1}, {'n': 'a'}] | max(attribute='n') }}",
         "Cannot compare values of different types (1 and a)"},
        {"{{ [{'n': 1}, {'n': 'a'}] | min(attribute='n') }}",
         "Cannot compare values of different types (a and 1)"},
    });
}

// String filters. upper and lower pass numbers and booleans through as text, and title of none
// renders empty. trim('') trims white space, as trim with no argument does.
TEST(BuiltinFilters, Strings) {
    expectRenders({
        {"{{ 12 | upper }}{{ true | lower }}[{{ none | title }}]{{ 'hello world' | title }}"
         "{{ 'hELLO' | capitalize }}",
         "12true[]Hello WorldHello"},
        {"{{ 'xxhixy' | trim('xy') }}[{{ ' \n hi \n' | trim('') }}]", "hi[hi]"},
        // Separators beyond ASCII at either end, mixed with ASCII blanks; a kept non-ASCII end.
        {"[{{ '\u3000 hi\u00A0 \u3000' | trim }}][{{ ' \u00E9 \u2003' | trim }}]"
         "[{{ ' \u3000 ' | trim }}][{{ 'x\u00E9\u00E9' | trim('\u00E9') }}]",
         "[hi][\u00E9][][x]"},
        {"{{ 'aaa' | replace('a', 'b', 1) }} {{ 'aaa' | replace('a', 'b', 1.0) }} "
         "{{ 'aaa' | replace('a', 'b', 0) }}",
         "baa bbb aaa"},
        // One pass from left to right: the inserted text is never searched again.
        {"{{ 'aa' | replace('a', 'ba', 2) }} {{ 'a' | replace('a', 'aa', 5) }}", "baba aa"},
        {"[{{ 'ab' | center(6) }}][{{ 'ab' | center(5) }}][{{ 'ab' | center(1) }}]",
         "[  ab  ][ ab  ][ab]"},
        {"{{ 'a\n\nb' | indent }}|{{ 'a\n\nb' | indent(blank=true) }}|{{ 'a\nb' | indent('> ') }}",
         "a\n\n    b|a\n    \n    b|a\n> b"},
        {"{{ 'abcdefghij' | truncate(5) }} {{ 'abcdefghijk' | truncate(5) }}",
         "abcdefghij abcde..."},
        {"{{ 'hello world foo' | truncate(8, leeway=0) }} "
         "{{ 'hello world foo' | truncate(8, true, leeway=0) }}",
         "hello... hello wo..."},
        {"{{ 'aaaaaaaaaaaa' | wordwrap(5) }}|{{ 'aaaaaaaaaaaa' | wordwrap(5, false) }}",
         "aaaaa\naaaaa\naa|aaaaaaaaaaaa"},
        {"{{ 'aaa-bbb-ccc' | wordwrap(4) }}|{{ 'a\n\nb' | wordwrap(4) }}", "aaa-\nbbb-\nccc|a\nb"},
        {"{{ '  a  b\tc\n' | wordcount }}", "3"},
        {"{{ '%s and %s' | format(1) }} {{ '100%' | format(1) }}", "1 and %s 100%"},
        {"{{ 1000000 | filesizeformat }} {{ 1048576 | filesizeformat(true) }} "
         "{{ 0 | filesizeformat }}[{{ 'x' | filesizeformat }}]",
         "1.0 MB 1.0 MiB 0 Bytes[]"},
        {"[{{ none | string }}]{{ {'a': [1]} | string }}", "[]{'a': [1]}"},
    });
}

// A word starts after white space: its first character takes its title case (which may be
// longer), every other character its lower case, each as it would alone. White space is a
// character starting with a separator, a tab or a line break, with the marks that extend it;
// a mark after a tab or a line break stands alone and starts the word.
TEST(BuiltinFilters, TitleCapitalisesEachWord) {
    // The second case expects the sigmas after the first to become the plain lower-case sigma,
    // including the last one, since each character is cased as it would be alone.
    expectRenders({
        {"{{ 'hello WORLD 1st x-ray' | title }}|{{ 'a\tb\nc\r\nd\x0b' | title }}",
         "Hello World 1st X-ray|A\tB\nC\r\nD\x0b"},
        {"{{ '\u01c6ungla \u00dfa \u0130x \u03a3\u039f\u03a6\u039f\u03a3 "
         "\ufb00a \u00e9\u00c9' | title }}",
         "\u01c5ungla Ssa \u0130x \u03a3\u03bf\u03c6\u03bf\u03c3 Ffa \u00c9\u00e9"},
        {"{{ 'x\u3000y\u00a0z\u2028w' | title }}|{{ 'E\u0301X a' | title }}",
         "X\u3000Y\u00a0Z\u2028W|E\u0301x A"},
        {"{{ ' \u0301x \u200dy\n\u0301z' | title }}", " \u0301X \u200dY\n\u0301z"},
        {"{{ 'ab cD' .title() }}", "Ab Cd"},
    });
    // Long texts take time in proportion to their length, not a costly step per word.
    expectRenders({
        {"{% set t = ('ab ' * 300000) | title %}{{ t | length }}{{ t[:6] }}{{ t[-3:] }}",
         "900000Ab Ab Ab "},
        {"{% set t = ('\u00e9A ' * 300000) | title %}{{ t[:6] }}{{ t[899997:] }}",
         "\u00c9a \u00c9a \u00c9a "},
    });
}

// Conversions. float rejects the string with a leading space and gives 0.0, and a boolean gives
// 0.0 too. int accepts the 0x, 0b and 0o prefixes with the default base, gives 0 for the text
// '3.7', truncates floats toward zero (-3.7 gives -3) and falls back to its first argument when
// parsing fails.
TEST(BuiltinFilters, NumbersAndSerialisation) {
    expectRenders({
        {"{{ -3 | abs }} {{ -2.5 | abs }}", "3 2.5"},
        {"{{ '1e3' | float }} {{ ' 1.5' | float }} {{ 'abc' | float('x') }} {{ true | float }}",
         "1000.0 0.0 x 0.0"},
        {"{{ ' 42\n' | int }} {{ '0x1A' | int }} {{ '0b101' | int }} {{ '0o17' | int }} "
         "{{ 'ff' | int(base=16) }} {{ '12' | int(base=2) }} {{ '3.7' | int }} {{ 3.7 | int }} "
         "{{ -3.7 | int }} {{ '0x' | int(7) }}",
         "42 26 5 15 255 12 0 3 -3 7"},
        {"{{ 2.5 | round }} {{ -2.5 | round }} {{ 1.25 | round(1) }} {{ 1234 | round(-2) }} "
         "{{ 2.1 | round(method='ceil') }} {{ 'x' | round }} {{ 2.5 | round(0, 'banker') }}",
         "3.0 -3.0 1.3 1200.0 3.0 x 2.5"},
        {"{{ 'a\"b' | tojson }} {{ [1, 2] | tojson(indent=2) }}", "\"a\\\"b\" [\n  1,\n  2\n]"},
        {"{{ {'a': [1, 2]} | pprint }}", "{\n  \"a\": [\n    1,\n    2\n  ]\n}"},
    });
    // abs does not parse strings, and tojson's indent must be a number.
    expectFailures({"{{ '-3' | abs }}", "{{ [1] | tojson(indent='2') }}"});
}

// Sorting compares strings without case by default, keeping input order among equal keys, so 'A'
// stays before 'a'. With reverse and an attribute, the equal keys come out in reverse input order,
// giving [1, 0]. 'a, b' sorts by a and then by b: (1, 1), (1, 2), (2, 1), so the b values read
// 121.
TEST(BuiltinFilters, SortingGroupingUnique) {
    expectRenders({
        {"{{ ['b', 'A', 'a'] | sort }}{{ ['b', 'A', 'a'] | sort(case_sensitive=true) }}",
         "['A', 'a', 'b']['A', 'a', 'b']"},
        {"{{ ['b', 'a', 'B'] | sort(case_sensitive=true) }}{{ [3, 1.5, 2] | sort }}"
         "{{ [true] | sort }}",
         "['B', 'a', 'b'][1.5, 2, 3][true]"},
        {"{{ [{'k': 1, 'i': 0}, {'k': 1, 'i': 1}] | sort(true, attribute='k') | "
         "map(attribute='i') }}",
         "[1, 0]"},
        {"{{ [{'a': 2, 'b': 1}, {'a': 1, 'b': 2}, {'a': 1, 'b': 1}] | sort(attribute='a, b') | "
         "map(attribute='b') | join }}{{ 'ab' | sort(nope=1) }}",
         "121[]"},
        {"{{ {'b': 1, 'A': 2, 'a': 3} | dictsort }}{{ {'b': 1, 'A': 2, 'a': 3} | "
         "dictsort(reverse=true) }}",
         "[['A', 2], ['a', 3], ['b', 1]][['b', 1], ['A', 2], ['a', 3]]"},
        {"{{ {2: 'x', '1': 'y'} | dictsort }}{{ {'a': 9, 'b': 10} | dictsort(by='value') }}",
         "[[2, 'x'], ['1', 'y']][['b', 10], ['a', 9]]"},
        {"{% for g in [{'c': 'Paris'}, {'c': 'paris'}, {'c': 'Rome'}] | groupby('c') %}"
         "{{ g.grouper }}:{{ g.list | length }};{% endfor %}",
         "Paris:2;Rome:1;"},
        {"{{ [{'c': 'Paris'}, {'c': 'paris'}] | groupby('c', case_sensitive=true) | length }}"
         "{{ [{'c': 1}, {'c': 1.0}] | groupby('c') | length }}"
         "{{ [{'c': 1}, {'c': '1'}] | groupby('c') | length }}",
         "212"},
        {"{% for g in [{}, {'c': none}] | groupby('c', default='none') %}{{ g.grouper }};"
         "{% endfor %}",
         ";none;"},
        {"{{ ['A', 'a', 'b'] | unique }}{{ ['A', 'a', 'b'] | unique(true) }}{{ [1, 1.0] | unique }}"
         "{{ [[1, 'x'], [1, 'y']] | unique(attribute=0) }}",
         "['A', 'b']['A', 'a', 'b'][1, 1.0][[1, 'x']]"},
    });
    // A single boolean sorts because nothing is compared; two booleans must fail.
    expectErrors({
        {"{{ [{}] | groupby(1) }}", "groupby filter requires attribute parameter"},
    });
    expectFailures({"{{ [true, false] | sort }}"});
}

// Markup. escape renders a number as empty, and escaping twice escapes the ampersand again.
// striptags turns the line break into a space and leaves a lone '<' alone. xmlattr adds a leading
// space unless given false and fails on a key containing a space. urlize links an address in
// parentheses, leaves ftp alone unless listed in extra_schemes (matched here despite the case) and
// keeps a trailing period outside the link.
TEST(BuiltinFilters, MarkupAndURLs) {
    expectRenders({
        {"{{ \"a<b & 'c'\" | escape }}[{{ 5 | escape }}]{{ '&' | escape | escape }}",
         "a&lt;b &amp; &#39;c&#39;[]&amp;amp;"},
        {"{{ [1] | safe }}{{ '<p>one\ntwo</p>' | striptags }} {{ 'a < b' | striptags }}",
         "[1]one two a < b"},
        {"[{{ {'class': 'x', 'id': 'y'} | xmlattr }}][{{ {'a': 'x'} | xmlattr(false) }}]"
         "[{{ {1: '\"'} | xmlattr }}]",
         "[ class=\"x\" id=\"y\"][a=\"x\"][ 1=\"&quot;\"]"},
        {"{{ 'a b&c=d' | urlencode }} {{ {'a': 1, 'b': 'x'} | urlencode }}[{{ [1] | urlencode }}]",
         "a%20b&c=d a=1&b=x[]"},
        {"{{ 'mail (me@example.com)' | urlize }}",
         "mail (<a href=\"mailto:me@example.com\">me@example.com</a>)"},
        {"{{ 'ftp://x.org/a' | urlize }}|{{ 'ftp://x.org/a' | urlize(extra_schemes=['FTP']) }}",
         "ftp://x.org/a|<a href=\"ftp://x.org/a\">ftp://x.org/a</a>"},
        {"{{ 'see www.example.com.' | urlize }}",
         "see <a href=\"https://www.example.com\">www.example.com</a>."},
    });
    expectFailures({"{{ {'a b': 1} | xmlattr }}"});
}

// Chained and called filters as a block filter.
TEST(BuiltinFilters, FilterBlocksAcceptCallsAndChains) {
    expectRenders({
        {"{% filter upper %}ab{% endfilter %}", "AB"},
        {"{% filter replace('a', 'x') %}aba{% endfilter %}", "xbx"},
        {"{% filter trim | upper | replace('B', '-') %} ab {% endfilter %}", "A-"},
    });
}

// Tests. none is defined but an undefined name is not none. 1.0 is not an integer and true is not
// a number. The empty string counts as both lower and upper case, 2.5 is neither even nor odd,
// divisibleby(0) is false rather than an error, and a numeric string is not divisible.
TEST(BuiltinTests, Predicates) {
    expectRenders({
        {"{{ none is defined }}{{ none is none }}{{ nope is defined }}{{ nope is none }}"
         "{{ nope is undefined }}",
         "truetruefalsefalsetrue"},
        {"{{ 1 is number }}{{ 1.5 is number }}{{ 1.0 is integer }}{{ 1 is float }}"
         "{{ true is number }}",
         "truetruefalsefalsefalse"},
        {"{{ '' is lower }}{{ '' is upper }}{{ '123' is lower }}{{ 'Ab' is lower }}{{ 5 is lower "
         "}}",
         "truetruetruefalsefalse"},
        {"{{ -3 is odd }}{{ 2.5 is even }}{{ 2.5 is odd }}{{ 4.0 is even }}", "truefalsefalsetrue"},
        {"{{ 7 is divisibleby(0) }}{{ 7.5 is divisibleby(2.5) }}{{ '6' is divisibleby(3) }}",
         "falsetruefalse"},
        // `in` and `filter` are keywords, so these two tests are reached by name through select.
        {"{{ ['upper', 'd', 3] | select('filter') }}{{ ['==', 'foo'] | select('test') }}",
         "['upper', 'd']['==']"},
        {"{{ ['ell', 'x'] | select('in', 'hello') }}{{ [1] | select('in', '123') }}"
         "{{ ['a', 1] | select('in', {'a': 1, '1': 2}) }}{{ [2] | select('in', [1, 2.0]) }}"
         "{{ [2] | select('in', []) }}",
         "['ell'][]['a'][2][]"},
        // Mixed-type arrays compare by template equality and never fail.
        {"{{ [2] | select('in', ['a', 2]) }}{{ ['a'] | select('in', [true]) }}"
         "{{ [none] | select('in', [1, none]) | length }}",
         "[2][]1"},
        {"{{ 1 is gt('a') }}{{ true is gt(false) }}{{ 1 is eq(1.0) }}{{ 1 is sameas(1.0) }}"
         "{{ [1] is eq([1]) }}{{ 'x' is escaped }}{{ 3 is odd(1, 2) }}",
         "falsefalsetruetruetruefalsetrue"},
        {"{{ true is sameas(true) }}{{ true is sameas(false) }}{{ false is sameas(0) }}"
         "{{ none is sameas(none) }}{{ none is sameas(0) }}",
         "truefalsefalsetruefalse"},
    });
    // Comparing a number with a string by sameas fails, whereas gt between them is simply false.
    expectFailures({"{{ 1 is sameas('a') }}"});
    EXPECT_EQ(runtimeError("{{ 1 is nosuch }}"), "Unknown test: nosuch");
}

// Globals. range follows the integer rules: an empty result when stop is not past start in the
// step's direction. dict drops positional arguments, and a namespace equals the dictionary of its
// keywords. After reset, next gives 'a' again and current is that same 'a'. A joiner gives nothing
// on its first call and its separator, ", " by default, after that.
TEST(BuiltinGlobals, Functions) {
    expectRenders({
        {"{{ range(5) }}{{ range(0) }}{{ range(-3) }}{{ range(2, 5) }}{{ range(5, 2) }}",
         "[0, 1, 2, 3, 4][][][2, 3, 4][]"},
        {"{{ range(0, 10, 3) }}{{ range(10, 0, -3) }}", "[0, 3, 6, 9][10, 7, 4, 1]"},
        {"{{ dict(b=1, a=2) }}{{ dict(1, 2) }}{{ namespace(x=1) == dict(x=1) }}",
         "{'a': 2, 'b': 1}{}true"},
        {"{% set c = cycler('a', 'b') %}{{ c.next() }}{{ c.next() }}{{ c.next() }}"
         "[{{ c.reset() }}]{{ c.next() }}{{ c.current }}",
         "aba[]aa"},
        {"{% set j = joiner() %}[{{ j() }}][{{ j() }}][{{ j() }}]{% set k = joiner('|') %}"
         "{{ k() }}{{ k() }}",
         "[][, ][, ]|"},
        {"[{{ lipsum(0) }}]", "[]"},
    });
    expectErrors({
        {"{{ range(0, 10, 0) }}", "range() step argument must not be zero"},
        {"{{ range(1.0) }}", "range() stop argument must be an integer"},
        {"{{ cycler() }}", "cycler() requires at least one argument"},
        {"{{ joiner(1) }}", "joiner separator must be a string"},
        {"{{ lipsum(html=1) }}", "Invalid arguments for lipsum()"},
    });
    // Two plain-text paragraphs of three to three words each: the test expects exactly one period
    // per paragraph, so two in all, and a blank line between them.
    const std::string words = render("{{ lipsum(2, false, 3, 3) }}");
    EXPECT_EQ(std::count(words.begin(), words.end(), '.'), 2) << words;
    EXPECT_NE(words.find("\n\n"), std::string::npos) << words;
}

// The fixture sets TZ to UTC and reloads it with tzset so any local-time formatting matches the
// UTC expectations; the variable is left set after the test.
class StrftimeNow : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // Hands Globals an empty clock function, undoing the fixed time that at() installed.
    void TearDown() override { Globals::setClock({}); }

    // Installs a clock that always returns the given count of seconds after the system clock's
    // epoch.
    static void at(std::int64_t seconds) {
        Globals::setClock([seconds] {
            return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
        });
    }
};

TEST_F(StrftimeNow, FormatsTheInjectedClock) {
    at(1704618303);  // Sunday 2024-01-07 09:05:03 UTC.
    expectRenders({
        {"{{ strftime_now('%Y-%m-%d %H:%M:%S') }}", "2024-01-07 09:05:03"},
        {"{{ strftime_now('%I %p %w %U %W %j %y') }}", "09 AM 0 01 01 007 24"},
        {"{{ strftime_now('%a %A %b %B') }}", "Sun Sunday Jan January"},
        {"{{ strftime_now('%c') }}", "Sun Jan  7 09:05:03 2024"},
        {"{{ strftime_now('%q|%%|100%') }}", "%q|%|100%"},
    });
    at(1704531903);  // Saturday 2024-01-06: before the year's first Sunday, after its first Monday.
    expectRenders({{"{{ strftime_now('%w %U %W') }}", "6 00 01"}});
    // Twelve hours later: the 12-hour field still reads 09, now with PM, and the 24-hour time
    // reads 21:05:03.
    at(1704618303 + 12 * 3600);
    expectRenders({{"{{ strftime_now('%I %p') }}", "09 PM"},
                   {"{{ strftime_now('%Y-%m-%d %H:%M:%S') }}", "2024-01-07 21:05:03"}});
    // strftime_now requires one string argument: none at all, or a number, must fail.
    expectFailures({"{{ strftime_now() }}", "{{ strftime_now(1) }}"});
}

// Any std::exception will do, as long as its what() carries the text passed to raise_exception.
TEST(BuiltinGlobals, RaiseException) {
    EXPECT_THROW(render("{{ raise_exception('boom') }}"), std::exception);
    try {
        // Rendered a second time only to inspect the message; if nothing is thrown here the
        // EXPECT_THROW above has already failed.
        render("{{ raise_exception('boom') }}");
    } catch (const std::exception& error) {
        EXPECT_NE(std::string(error.what()).find("boom"), std::string::npos);
    }
}

// Object and string methods. A dictionary key named 'items' does not hide the items() method. get
// distinguishes the key 1 from '1', and 1.0 does not find 1. Attribute access on an array, a
// string or none renders empty. strip('') strips nothing, unlike trim(''), while strip(none)
// strips white space. keys() and values() keep insertion order.
TEST(BuiltinMethods, StringsAndObjects) {
    expectRenders({
        {"{% set o = {'items': 5} %}{{ o.items() }}{{ o.get('items') }}", "[['items', 5]]5"},
        {"{% set o = {1: 'x'} %}{{ o.get(1) }}[{{ o.get('1') }}]", "x[]"},
        {"[{{ [1].x }}{{ 'ab'.length }}{{ none.x }}]", "[]"},
        {"[{{ ' \t a b \n'.strip() }}][{{ 'xyhiyx'.strip('xy') }}][{{ ' a '.strip('') }}]"
         "[{{ ' a '.strip(none) }}]",
         "[a b][hi][ a ][a]"},
        {"{{ 'aXa'.rstrip('a') }} {{ 'aXa'.lstrip('a') }}", "aX Xa"},
        {"{{ '   '.split() }}{{ ''.split() }}{{ 'a\tb'.split() }}{{ 'a b c'.split(none, 1) }}",
         "[][]['a\tb']['a', 'b', 'c']"},
        {"{{ 'a,b,,c'.split(',') }}{{ 'a,b,,c'.split(',', 1) }}{{ 'a,b'.split(',', 0) }}"
         "{{ 'a,b'.split(',', -1) }}{{ ''.split(',') }}{{ 'a b'.split(1) }}",
         "['a', 'b', '', 'c']['a', 'b,,c']['a,b']['a', 'b']['']['a', 'b']"},
        {"{{ ''.replace('', 'n') }} {{ 'a'.replace('a', 'aa', 2) }} {{ 'a'.replace('a', 'aa') }} "
         "{{ 'aa'.replace('a', 'b', 0) }} {{ 'aa'.replace('a', 'b', -1) }}",
         "n aa aa aa bb"},
        // One pass from left to right: the inserted text is never searched again.
        {"{{ 'aba'.replace('a', 'ab', 2) }} {{ 'xx'.replace('x', 'xx', 100) }}", "abbab xxxx"},
        {"{{ 'abc'.startswith('') }}{{ 'abc'.endswith('bc') }}{{ 'abc'.startswith('b') }}",
         "truetruefalse"},
        {"{{ {}.items() }}{{ {'b': 1, 'a': 2}.keys() }}{{ {'b': 1, 'a': 2}.values() }}",
         "[]['b', 'a'][1, 2]"},
        {"{{ {'a': 1}.get('z') }} {{ {'a': 1}.get('z', 7) }} {{ {1: 'x'}.get(1.0, 'd') }}", " 7 d"},
        {"{{ 'ab'.upper(1) }}{{ {'a': 1}.keys(1) }}", "AB['a']"},
    });
    // Wrong argument types and any keyword argument to these methods must fail, although extra
    // positional arguments to upper and keys are dropped.
    expectFailures({"{{ ' a '.strip(1) }}", "{{ ' a '.strip([]) }}", "{{ 'a'.replace(1, 'b') }}",
                    "{{ 'a'.startswith([1]) }}", "{{ 'a'.upper(x=1) }}", "{{ {}.keys(x=1) }}"});
    // The message for two arguments to strip must mention the count it was given.
    EXPECT_NE(runtimeError("{{ ' a '.strip(1, 2) }}").find('2'), std::string::npos);
    // The quick test of a name against the object methods knows every one of them.
    for (const auto& [name, factory] : PropertyMembers::objectMembers()) {
        EXPECT_TRUE(PropertyMembers::hasObjectMember(name)) << name;
    }
    EXPECT_FALSE(PropertyMembers::hasObjectMember("item"));
}

// Separators and replaced texts are found under canonical equivalence, as `in` finds them: a
// composed e with an acute (a) matches an e followed by the combining acute (b) and the other way
// round. What is not replaced keeps its own bytes, whichever form it is in.
TEST(BuiltinMethods, SearchesUnderCanonicalEquivalence) {
    // a holds the composed e with acute and b the e followed by the combining acute; each source
    // below begins by setting both.
    const std::string prelude = "{% set a = '\u00e9' %}{% set b = 'e\u0301' %}";
    // Shadows the file's render: it renders the prelude plus the source with no context, so
    // messages is not defined here.
    const auto render = [&](const std::string& source) {
        return Template(prelude + source, {}).render({});
    };
    expectGoldens(
        {
            {"{{ (b ~ 'x' ~ b).replace(a, '-') }}", "-x-"},
            {"{{ (b ~ 'x').split(a) | length }}", "2"},
            {"{{ (a ~ 'x' ~ a).replace(b, '-') }}|{{ (a ~ 'x' ~ a).split(b) }}",
             "-x-|['', 'x', '']"},
            {"{{ (b ~ 'x' ~ b) | replace(a, '-') }}", "-x-"},
            {"{{ (b ~ 'x' ~ b).replace(a, '-', 1) }}", "-xe\u0301"},
            {"{{ (b ~ 'x' ~ b).split(a, 1) }}", "['', 'xe\u0301']"},
            // Only whole characters of what normalisation changed: no e inside b, no b inside a
            // followed by a further mark.
            {"{{ (b ~ 'x').replace('e', '-') }}", "e\u0301x"},
            {"{{ ('e\u0301\u0327' ~ 'x').split(b) | length }}", "1"},
            {"{{ (b ~ 'x' ~ b).split('x') }}", "['e\u0301', 'e\u0301']"},
            {"{{ (b ~ '1' ~ b) | replace(1, '-') }}", "e\u0301-e\u0301"},
        },
        render);
}

// A text r searched for a text n, and what the searches of a template give.
struct SearchRow {
    // The text being searched, bound to the template variable r.
    const char* r;
    // The text searched for, bound to n.
    const char* n;
    // The whole expected output, the results of the template's searches separated as the template
    // writes them.
    const char* expected;
};

// The template is parsed once and rendered once per row with only r and n bound; a failing row's
// message shows both texts escaped by PrintToString.
void expectSearches(const char* source, std::initializer_list<SearchRow> rows) {
    const Template search(source, {});
    for (const SearchRow& row : rows) {
        EXPECT_EQ(search.render({{"r", Value(row.r)}, {"n", Value(row.n)}}), row.expected)
            << source << " with r = " << testing::PrintToString(row.r)
            << ", n = " << testing::PrintToString(row.n);
    }
}

// Every search takes one rule: a match is a run of whole characters of the searched text's
// canonical form. Each row searches r for n by `in`, the `in` test (through select), the replace
// method and filter and the split method; the rows come in pairs of canonically equivalent
// texts, which must give equivalent results. What is not replaced keeps its own bytes.
TEST(BuiltinMethods, SearchesMatchWholeCharacters) {
    // Five results per row, in order: the `in` operator, the `in` test through select, the replace
    // method, the replace filter and split. A row that does not match gives false, false, r
    // unchanged twice and a one-element list holding r.
    expectSearches(
        "{{ n in r }}|{{ [n] | select('in', r) | length == 1 }}|{{ r.replace(n, '-') }}|"
        "{{ r | replace(n, '-') }}|{{ r.split(n) }}",
        {
            // Marks of two classes in either order, with the letter they belong to.
            {"q\u0301\u0323x", "q", "false|false|q\u0301\u0323x|q\u0301\u0323x|['q\u0301\u0323x']"},
            {"q\u0323\u0301x", "q", "false|false|q\u0323\u0301x|q\u0323\u0301x|['q\u0323\u0301x']"},
            {"q\u0301\u0323x", "q\u0323\u0301", "true|true|-x|-x|['', 'x']"},
            {"q\u0323\u0301x", "q\u0301\u0323", "true|true|-x|-x|['', 'x']"},
            // A mark after the match; a match after a mark.
            {"q\u0301x", "q", "false|false|q\u0301x|q\u0301x|['q\u0301x']"},
            {"q\u0301x", "x", "true|true|q\u0301-|q\u0301-|['q\u0301', '']"},
            // A line feed ends a character: marks after it are one of their own, in either order.
            {"\n\u0301\u0323", "\n", "true|true|-\u0301\u0323|-\u0301\u0323|['', '\u0301\u0323']"},
            {"\n\u0323\u0301", "\n", "true|true|-\u0323\u0301|-\u0323\u0301|['', '\u0323\u0301']"},
            // CR LF is one character.
            {"a\r\nb", "\r", "false|false|a\r\nb|a\r\nb|['a\r\nb']"},
            {"a\r\nb", "\n", "false|false|a\r\nb|a\r\nb|['a\r\nb']"},
            {"a\r\nb", "\r\n", "true|true|a-b|a-b|['a', 'b']"},
            // Emoji joined into one character, and emoji side by side.
            {"\U0001F469\u200D\U0001F4BBx", "\U0001F469",
             "false|false|\U0001F469\u200D\U0001F4BBx|"
             "\U0001F469\u200D\U0001F4BBx|['\U0001F469\u200D\U0001F4BBx']"},
            {"\U0001F469\u200D\U0001F4BBx", "\U0001F4BB",
             "false|false|\U0001F469\u200D\U0001F4BBx|"
             "\U0001F469\u200D\U0001F4BBx|['\U0001F469\u200D\U0001F4BBx']"},
            {"\U0001F469\u200D\U0001F4BBx", "\U0001F469\u200D\U0001F4BB",
             "true|true|-x|-x|['', 'x']"},
            {"\U0001F44D\U0001F44D", "\U0001F44D", "true|true|--|--|['', '', '']"},
        });
}

// The prefix and suffix tests under the same rule.
TEST(BuiltinMethods, AffixesAreWholeCharacters) {
    // startswith and endswith under the whole-character rule: a base letter with marks after it
    // does not start with the letter alone, and the marks, in either order, are part of one
    // character. CR LF neither starts nor ends with CR or LF alone, and the empty string is both a
    // prefix and a suffix.
    expectSearches("{{ r.startswith(n) }}|{{ r.endswith(n) }}",
                   {
                       {"q\u0301\u0323", "q", "false|false"},
                       {"q\u0323\u0301", "q", "false|false"},
                       {"q\u0301\u0323", "q\u0323\u0301", "true|true"},
                       {"q\u0301\u0323", "\u0323", "false|false"},
                       {"q\u0301", "\u0301", "false|false"},
                       {"\n\u0301\u0323", "\n", "true|false"},
                       {"\r\n\r\n", "\r", "false|false"},
                       {"\r\n\r\n", "\n", "false|false"},
                       {"\r\n\r\n", "\r\n", "true|true"},
                       {"\U0001F469\u200D\U0001F469", "\U0001F469", "false|false"},
                       {"\U0001F44D\U0001F44D", "\U0001F44D", "true|true"},
                       {"ab", "", "true|true"},
                   });
}

}  // namespace
}  // namespace templates
