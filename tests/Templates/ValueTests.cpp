/*
 * Tests the template Value and its ObjectKey keys: each kind's construction and payload, strict
 * equality with hashing, descriptions, truthiness, cross-kind equivalence, builders, conversion
 * from std::any host values, the nesting bound and in-place appending. Strict == compares kind and
 * payload, while isEquivalent also lets ints and doubles match. String keys and texts compare
 * after Unicode normalization, which the precomposed and decomposed spellings test. Several tables
 * pin exact hash feeds and formatted strings, so any change to what Hasher receives or how numbers
 * print must be kept in step with them.
 */
#include "templates/Value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include "templates/TemplateError.h"

namespace templates {
namespace {

// The same word in two spellings: one precomposed code point, and a plain e followed by a
// combining accent. Keys and texts are expected to compare and hash as one.
const std::string precomposed = "caf\xC3\xA9";
const std::string decomposed = "cafe\xCC\x81";

TEST(ObjectKeyTest, KindsNeverMeet) {
    EXPECT_FALSE(ObjectKey("1") == ObjectKey(1));
    EXPECT_TRUE(ObjectKey(1) == ObjectKey(std::int64_t{1}));
    EXPECT_TRUE(ObjectKey(precomposed) == ObjectKey(decomposed));
    EXPECT_EQ(ObjectKey(precomposed).hashValue(), ObjectKey(decomposed).hashValue());
    EXPECT_TRUE(ObjectKey("a").isString());
    EXPECT_EQ(ObjectKey(-4).asInt(), -4);

    // All three hashers share the seed 3, so their results can be compared. The int key 1 feeds
    // two words equal to 1. The string key "a" feeds the word 0, then its bytes, then the byte
    // 0xFF.
    Hasher intKey(3), textKey(3), fed(3);
    ObjectKey(1).hashInto(intKey);
    fed.combineWord(1);
    fed.combineWord(1);
    EXPECT_EQ(intKey.finalize(), fed.finalize());
    ObjectKey("a").hashInto(textKey);
    Hasher fedText(3);
    fedText.combineWord(0);
    fedText.combineBytes("a");
    fedText.combineByte(0xFF);
    EXPECT_EQ(textKey.finalize(), fedText.finalize());
}

TEST(ValueTest, KindsAndPayloads) {
    EXPECT_TRUE(Value().isNull());
    EXPECT_TRUE(Value(nullptr).isNull());
    EXPECT_TRUE(Value::undefined().isUndefined());
    EXPECT_EQ(Value(true).kind(), Value::Kind::boolean);
    EXPECT_EQ(Value(3).asInt(), 3);
    EXPECT_EQ(Value(2.5).asDouble(), 2.5);
    EXPECT_EQ(Value("x").asString(), "x");
    // A char gives a one-character string, not a number.
    EXPECT_EQ(Value('y').asString(), "y");
    EXPECT_EQ(Value(std::vector<Value>{1, "a"}).asArray().size(), 2u);
    EXPECT_TRUE(Value(Value::Object{}).isIterable());
    EXPECT_FALSE(Value(1).isIterable());
    EXPECT_TRUE(Value(ObjectKey(5)).isInt());
    EXPECT_EQ(Value("k").asObjectKey(), ObjectKey("k"));
    // A double has no key form, even when it is integral like 1.0.
    EXPECT_EQ(Value(1.0).asObjectKey(), std::nullopt);
    // Asking for the wrong payload throws std::bad_variant_access, which the caller must expect.
    EXPECT_THROW(Value(1).asString(), std::bad_variant_access);

    // Small, with text, arrays and objects shared between copies.
    EXPECT_LE(sizeof(Value), 24u);
    // Copies share the text: both references have the same address, so copying does not duplicate
    // the 1000 bytes.
    const Value text(std::string(1000, 'x'));
    const Value copy = text;
    EXPECT_EQ(&copy.asString(), &text.asString());
}

TEST(ValueTest, StrictEquality) {
    const Value function =
        Value::function([](const std::vector<Value>&, const KeywordValues&,
                           const std::shared_ptr<Environment>&) { return Value(); });
    const Value nan(std::numeric_limits<double>::quiet_NaN());
    Value::Object ab, ba;
    ab.updateValue("a", Value(1));
    ab.updateValue("b", Value(2));
    ba.updateValue("b", Value(2));
    ba.updateValue("a", Value(1));
    // Int 1 and double 1.0 differ, and true differs from 1. The zeros 0.0 and -0.0 are equal and
    // must hash alike. NaN never equals itself. Objects with the same pairs inserted in another
    // order differ. Functions never compare equal, and neither do arrays holding them.
    const struct {
        Value a;
        Value b;
        bool equal;
    } cases[] = {
        {Value(1), Value(1.0), false},
        {Value(true), Value(1), false},
        {Value(0.0), Value(-0.0), true},
        {nan, nan, false},
        {Value(precomposed), Value(decomposed), true},
        {Value(std::vector<Value>{1, "a"}), Value(std::vector<Value>{1, "a"}), true},
        {Value(std::vector<Value>{1}), Value(std::vector<Value>{1.0}), false},
        {Value(ab), Value(ab), true},
        {Value(ab), Value(ba), false},
        {function, function, false},
        {Value(std::vector<Value>{function}), Value(std::vector<Value>{function}), false},
        {Value(), Value(), true},
        {Value(), Value::undefined(), false},
        {Value::undefined(), Value::undefined(), true},
    };
    // Hashes are compared only for pairs that are equal, since unequal values may share a hash.
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal);
        if (c.equal) {
            EXPECT_EQ(c.a.hashValue(), c.b.hashValue());
        }
    }
    // An array holding a function is not equal even to itself.
    const Value holder(std::vector<Value>{function});
    EXPECT_FALSE(holder == holder);
}

TEST(ValueTest, MacrosCompareByTheirRecord) {
    MacroDefaults defaults;
    defaults.updateValue("b", Expression::integer(1));
    // The macro is built by hand: parameters a and b, a default for b, and one text node.
    const Macro m{"m", NameList{"a", "b"}, defaults, NodeList{Node::text("x")}};
    Macro same = m;
    same.body = NodeList{Node::text("x")};
    Macro other = m;
    other.name = "n";
    // A macro value compares by its record, not its identity. The copy whose body was rebuilt from
    // new nodes is still equal and hashes the same, while renaming it breaks equality.
    EXPECT_TRUE(Value::macro(m) == Value::macro(same));
    EXPECT_EQ(Value::macro(m).hashValue(), Value::macro(same).hashValue());
    EXPECT_FALSE(Value::macro(m) == Value::macro(other));
    EXPECT_EQ(Value::macro(m).asMacro().name, "m");
}

Value array(std::vector<Value> items) {
    return Value(std::move(items));
}

TEST(ValueTest, Description) {
    const double inf = std::numeric_limits<double>::infinity();
    // Mixed keys describe in insertion order: the int key unquoted, the string key quoted.
    Value::Object mixedKeys;
    mixedKeys.updateValue(1, "one");
    mixedKeys.updateValue("k", array({"v"}));
    // Doubles that are whole keep ".0" up to 2^54, and 2^55 switches to exponent form with 16
    // digits. Exponent form is used from 1e20 up and below 0.0001, e.g. 0.00001 gives "1e-05".
    // Top-level text is unquoted, but inside containers it gets single quotes with no escaping.
    // Null and undefined print as nothing, even as array items.
    const struct {
        Value value;
        const char* text;
    } cases[] = {
        {Value(true), "true"},
        {Value(-3), "-3"},
        {Value(1.0), "1.0"},
        {Value(-0.0), "-0.0"},
        {Value(0.0), "0.0"},
        {Value(std::nan("")), "nan"},
        {Value(inf), "inf"},
        {Value(-inf), "-inf"},
        {Value(1e20), "1e+20"},
        {Value(0.00001), "1e-05"},
        {Value(1.5e300), "1.5e+300"},
        {Value(5e-324), "5e-324"},
        {Value(0.0001), "0.0001"},
        {Value(0.1), "0.1"},
        {Value(123.25), "123.25"},
        {Value(-2.5), "-2.5"},
        {Value(9007199254740992.0), "9007199254740992.0"},
        {Value(18014398509481984.0), "18014398509481984.0"},  // 2^54 itself stays fixed
        {Value(36028797018963968.0), "3.602879701896397e+16"},
        {Value("plain"), "plain"},
        {Value(), ""},
        {Value::undefined(), ""},
        {array({}), "[]"},
        {Value(Value::Object{}), "{}"},
        {array({"x", array({"y"}), 2.5}), "['x', ['y'], 2.5]"},
        {array({"it's"}), "['it's']"},
        {array({Value(), true}), "[, true]"},
        {Value(mixedKeys), "{1: 'one', 'k': ['v']}"},
        {Value::dictionaryLiteral({{"a", "b"}}), "{'a': 'b'}"},
        {array({Value::dictionaryLiteral({{"a", "b"}})}), "[{'a': 'b'}]"},
        {Value::function([](const std::vector<Value>&, const KeywordValues&,
                            const std::shared_ptr<Environment>&) { return Value(); }),
         "[Function]"},
        {Value::macro(Macro{"greet", {}, {}, {}}), "[Macro greet]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.description(), c.text);
    }
}

// Only empty text, arrays and objects, the zeros and false are falsy, along with null and
// undefined. A space, NaN, an array holding null and a macro are all truthy.
TEST(ValueTest, Truthiness) {
    const struct {
        Value value;
        bool truthy;
    } cases[] = {
        {Value(""), false},
        {Value(" "), true},
        {array({}), false},
        {array({Value()}), true},
        {Value(Value::Object{}), false},
        {Value::dictionaryLiteral({{"a", 1}}), true},
        {Value(0), false},
        {Value(-1), true},
        {Value(0.0), false},
        {Value(-0.0), false},
        {Value(std::nan("")), true},
        {Value(false), false},
        {Value(), false},
        {Value::undefined(), false},
        {Value::macro(Macro{"m", {}, {}, {}}), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.isTruthy(), c.truthy) << c.value.description();
    }
}

// isEquivalent matches 1 with 1.0, also inside arrays and dictionary values. Booleans never match
// numbers, and dictionary order still matters. Each pair is checked both ways to keep the relation
// symmetric.
TEST(ValueTest, TemplateEqualityComparesNumbersAcrossKinds) {
    const struct {
        Value a;
        Value b;
        bool equivalent;
    } cases[] = {
        {Value(1), Value(1.0), true},
        {Value(true), Value(1), false},
        {Value(true), Value(1.0), false},
        {array({1, "a"}), array({1.0, "a"}), true},
        {Value::dictionaryLiteral({{"a", 1}}), Value::dictionaryLiteral({{"a", 1.0}}), true},
        {Value::dictionaryLiteral({{"a", 1}, {"b", 2}}),
         Value::dictionaryLiteral({{"b", 2}, {"a", 1}}), false},
        {Value(), Value::undefined(), false},
        {Value(precomposed), Value(decomposed), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a.isEquivalent(c.b), c.equivalent) << c.a.description();
        EXPECT_EQ(c.b.isEquivalent(c.a), c.equivalent) << c.b.description();
    }
    EXPECT_FALSE(Value(1) == Value(1.0));
}

TEST(ValueTest, Builders) {
    // A repeated key keeps its first position and its last value.
    const Value literal = Value::dictionaryLiteral({{"a", 1}, {"b", 2}, {"a", 3}});
    EXPECT_EQ(literal.description(), "{'a': 3, 'b': 2}");

    // From an unordered dictionary: ascending scalar order, capitals first.
    const std::unordered_map<std::string, Value> unordered{{"b", 1}, {"a", 2}, {"C", 3}};
    // 'C' comes before 'a' because uppercase ASCII bytes are lower than lowercase ones.
    EXPECT_EQ(Value::object(unordered).description(), "{'C': 3, 'a': 2, 'b': 1}");

    // An ordered dictionary keeps its own insertion order, so z stays before y.
    ordered::OrderedDictionary<std::string, Value> kept;
    kept.updateValue("z", 1);
    kept.updateValue("y", 2);
    EXPECT_EQ(Value::object(kept).description(), "{'z': 1, 'y': 2}");
    // findValue returns a pointer, which is null for a missing key, so it is checked before use.
    ASSERT_NE(findValue(Value::object(kept).asObject(), "y"), nullptr);
    EXPECT_EQ(findValue(Value::object(kept).asObject(), "y")->asInt(), 2);
}

TEST(ObjectKeyTest, OrderingAndText) {
    std::vector<ObjectKey> keys{"b", 2, "a", -1};
    std::sort(keys.begin(), keys.end());
    // Sorting puts int keys before string keys, ints by number and strings by bytes, so "B" comes
    // before "a".
    EXPECT_EQ(keys, (std::vector<ObjectKey>{-1, 2, "a", "b"}));
    EXPECT_LT(ObjectKey("B"), ObjectKey("a"));
    EXPECT_EQ(ObjectKey(precomposed).compare(ObjectKey(decomposed)), 0);
    // With the second argument true, case is ignored: "B" after "a" gives 1, and "A" against "a"
    // gives 0.
    EXPECT_EQ(ObjectKey("B").compare(ObjectKey("a"), true), 1);
    EXPECT_EQ(ObjectKey("A").compare(ObjectKey("a"), true), 0);

    EXPECT_EQ(ObjectKey("k").description(), "'k'");
    EXPECT_EQ(ObjectKey(7).description(), "7");
    EXPECT_EQ(ObjectKey(7).stringValue(), "7");
    EXPECT_EQ(ObjectKey(7).intValue(), 7);
    // intValue does not parse text, so the string key "7" gives no int.
    EXPECT_EQ(ObjectKey("7").intValue(), std::nullopt);
}

TEST(ValueTest, FromHostValues) {
    const std::vector<std::any> list{std::string("t"), std::int32_t{7}, true,
                                     std::optional<std::any>()};
    // An empty optional becomes null, both inside a list and at the top.
    EXPECT_EQ(Value::fromAny(list), array({"t", 7, true, Value()}));
    EXPECT_TRUE(Value::fromAny(std::any()).isNull());
    EXPECT_EQ(Value::fromAny(std::optional<std::any>(5)), Value(5));
    // 0.1f is widened exactly, so it keeps float precision rather than becoming 0.1.
    EXPECT_EQ(Value::fromAny(0.1f).asDouble(), 0.10000000149011612);
    // The unsigned maximum does not fit a signed int, so it becomes the double 2^64. A small
    // unsigned value stays an int.
    EXPECT_EQ(Value::fromAny(std::numeric_limits<std::uint64_t>::max()),
              Value(18446744073709551616.0));
    EXPECT_EQ(Value::fromAny(std::uint64_t{5}), Value(5));

    const std::unordered_map<std::string, std::any> map{{"b", 1}, {"a", std::string("x")}};
    // An unordered map's keys come out sorted.
    EXPECT_EQ(Value::fromAny(map).description(), "{'a': 'x', 'b': 1}");
    EXPECT_EQ(Value::fromAny(std::map<std::string, std::any>{{"k", list}}).asObject().size(), 1u);

    struct Date {};
    try {
        Value::fromAny(std::vector<std::any>{1, Date{}});
        FAIL() << "converted a host type it does not know";
    } catch (const TemplateError& error) {
        // Only the start and end of the message are checked, since the full type name is
        // implementation-defined.
        EXPECT_TRUE(error.message().starts_with("Cannot convert value of type ")) << error.what();
        EXPECT_TRUE(error.message().ends_with("Date to template Value")) << error.what();
    }
}

TEST(ValueTest, NestingIsBounded) {
    Value nested = array({});
    // An empty array has depth 1, and each wrap adds one, so maximumDepth−1 wraps reach exactly
    // maximumDepth.
    for (std::size_t level = 1; level < Value::maximumDepth; ++level) {
        nested = array({nested});
    }
    EXPECT_EQ(nested.depth(), Value::maximumDepth);
    // One more level, whether in an array or in an object, throws TemplateError.
    EXPECT_THROW(array({nested}), TemplateError);
    Value::Object holder;
    holder.updateValue("deep", nested);
    EXPECT_THROW(Value(std::move(holder)), TemplateError);
    // The outer array and its element have different depths, so they are unequal.
    EXPECT_FALSE(nested == nested.asArray()[0]);
}

// Appending in place is for the one holder of storage a value made: anyone else holding it
// keeps what it saw, and a failed append changes nothing.
TEST(ValueTest, AppendsInPlaceOnlyToWhatNoOneElseHolds) {
    Value text(std::string("ab"));
    // This text is held only by this value, so the append succeeds. Once the copy seen shares it,
    // the append is refused and both read "abcd".
    EXPECT_TRUE(text.appendTextInPlace("cd"));
    const Value seen = text;
    EXPECT_FALSE(text.appendTextInPlace("e"));
    EXPECT_EQ(text, Value("abcd"));
    EXPECT_EQ(seen, Value("abcd"));
    EXPECT_FALSE(
        Value::sharedText(std::make_shared<const std::string>("lit")).appendTextInPlace("x"));
    EXPECT_FALSE(Value(1).appendTextInPlace("x"));

    Value items = array({1});
    // The appended array({3}) raises the depth from 1 to 2.
    EXPECT_TRUE(items.appendItemsInPlace(std::vector<Value>{2, array({3})}));
    EXPECT_EQ(items, array({1, 2, array({3})}));
    EXPECT_EQ(items.depth(), 2U);
    const Value kept = items;
    EXPECT_FALSE(items.appendItemsInPlace(std::vector<Value>{4}));
    // The test expects refusal for an array built from Value::Array and for an empty array.
    EXPECT_FALSE(Value(Value::Array{1}).appendItemsInPlace(std::vector<Value>{2}));
    EXPECT_FALSE(array({}).appendItemsInPlace(std::vector<Value>{2}));

    Value nested = array({});
    for (std::size_t level = 1; level < Value::maximumDepth; ++level) {
        nested = array({nested});
    }
    // Appending an item of depth maximumDepth would go past the bound. The append throws and
    // leaves sole unchanged, still at depth 1.
    Value sole = array({1});
    EXPECT_THROW(sole.appendItemsInPlace(std::vector<Value>{nested}), TemplateError);
    EXPECT_EQ(sole, array({1}));
    EXPECT_EQ(sole.depth(), 1U);
}

}  // namespace
}  // namespace templates
