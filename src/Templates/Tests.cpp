/*
 * The built-in tests that templates apply to values, kept in one table from name to callable. Each
 * callable binds its positional and keyword arguments to fixed parameter names through
 * resolveCallArguments, then hands the bound values to a predicate. unary and binary make these
 * wrappers, and ordering turns a three-way comparison into a test. Several names share one test
 * object (eq, == and equalto, for one). The table is built on the first call to builtIn and lives
 * for the rest of the program.
 */
#include "templates/Tests.h"

#include <cmath>
#include <string>

#include "templates/CallArguments.h"
#include "templates/Filters.h"
#include "templates/TemplateError.h"
#include "templates/Unicode.h"
#include "templates/Value.h"

namespace templates {

namespace {

// No parameter of a built-in test has a default, so each one must be given, by position or by
// name.
const ArgumentDefaults noDefaults;

template <class Predicate>
BuiltinTest unary(Predicate predicate) {
    return [predicate](const std::vector<Value>& args, const KeywordValues& kwargs,
                       const std::shared_ptr<Environment>&) {
        // A static array, so the name is made once for each wrapped predicate rather than on every
        // call.
        static const std::string parameters[] = {"value"};
        const BoundArguments bound = resolveCallArguments(args, kwargs, parameters, noDefaults);
        return predicate(bound.at(0));
    };
}

template <class Predicate>
BuiltinTest binary(Predicate predicate, const std::string (&parameters)[2]) {
    // The parameter names are captured by reference, so the array passed in must outlive the test;
    // the namespace-scope arrays below do.
    return [predicate, &parameters](const std::vector<Value>& args, const KeywordValues& kwargs,
                                    const std::shared_ptr<Environment>&) {
        const BoundArguments bound = resolveCallArguments(args, kwargs, parameters, noDefaults);
        return predicate(bound.at(0), bound.at(1));
    };
}

const std::string pair[2] = {"a", "b"};
const std::string divisible[2] = {"value", "divisor"};
const std::string membership[2] = {"value", "container"};

bool isEven(const Value& v) {
    if (v.isInt()) {
        // Reading the low bit works for negative integers too: -4 & 1 is 0.
        return (v.asInt() & 1) == 0;
    }
    if (v.isDouble() && std::isfinite(v.asDouble())) {
        const double d = v.asDouble();
        // The fma gives d minus twice trunc(d / 2) with a single rounding. For 6.0 that is 6 - 2*3
        // = 0, so even; for 7.0 it is 7 - 6 = 1, and for 2.5 it is 0.5, so neither is even.
        return std::fma(std::trunc(d * 0.5), -2.0, d) == 0.0;
    }
    return false;
}

bool isOdd(const Value& v) {
    if (v.isInt()) {
        return (v.asInt() & 1) == 1;
    }
    if (v.isDouble() && std::isfinite(v.asDouble())) {
        const double d = v.asDouble();
        // The whole-number check is needed because the remainder alone would call 2.5 odd (2.5 -
        // 2*1 = 0.5, which is not zero).
        return d - std::trunc(d) == 0.0 && std::fma(std::trunc(d * 0.5), -2.0, d) != 0.0;
    }
    return false;
}

bool isDivisible(const Value& value, const Value& divisor) {
    if (value.isInt() && divisor.isInt()) {
        if (divisor.asInt() == 0) {
            return false;
        }
        // Every integer is divisible by -1. Answering early also keeps the remainder from being
        // taken for the smallest integer divided by -1, which would overflow.
        if (divisor.asInt() == -1) {
            return true;
        }
        return value.asInt() % divisor.asInt() == 0;
    }
    // At least one side is a double here, so fmod decides: 7.5 divided by 2.5 leaves 0, so true.
    if (value.isNumber() && divisor.isNumber()) {
        if (divisor.asNumber() == 0.0) {
            return false;
        }
        return std::fmod(value.asNumber(), divisor.asNumber()) == 0.0;
    }
    return false;
}

// Ordering tests yield false for kinds that cannot be ordered.
template <class Accept>
auto ordering(Accept accept) {
    return [accept](const Value& a, const Value& b) {
        try {
            // The accept lambdas read the result of compare by its sign: negative, zero or
            // positive.
            return accept(a.compare(b));
        } catch (const TemplateError&) {
            return false;
        }
    };
}

bool isIn(const Value& value, const Value& container) {
    if (container.isString()) {
        // A string container means substring search, and only a string is looked for: 1 in "123"
        // is false.
        return value.isString() && value.isContained(container);
    }
    if (container.isObject()) {
        // A mapping is searched by key. A value that cannot be a key is never found.
        const std::optional<ObjectKey> key = value.asObjectKey();
        return key && container.asObject().contains(*key);
    }
    if (container.isArray()) {
        // Template equality: a list of mixed kinds is searched, not refused.
        for (const Value& element : container.asArray()) {
            if (element.isEquivalent(value)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

const TestTable& Tests::builtIn() {
    // Kept as statics so that each alias row below holds the same test.
    static const BuiltinTest eq = binary(
        [](const Value& a, const Value& b) { return a.isEquivalent(b); }, pair);
    static const BuiltinTest ne = binary(
        [](const Value& a, const Value& b) { return !a.isEquivalent(b); }, pair);
    static const BuiltinTest gt = binary(ordering([](int c) { return c > 0; }), pair);
    static const BuiltinTest ge = binary(ordering([](int c) { return c >= 0; }), pair);
    static const BuiltinTest lt = binary(ordering([](int c) { return c < 0; }), pair);
    static const BuiltinTest le = binary(ordering([](int c) { return c <= 0; }), pair);
    // Rows: test name, then the test.
    static const TestTable table{
        {"defined", unary([](const Value& v) { return !v.isUndefined(); })},
        {"undefined", unary([](const Value& v) { return v.isUndefined(); })},
        {"none", unary([](const Value& v) { return v.isNull(); })},
        {"string", unary([](const Value& v) { return v.isString(); })},
        {"number", unary([](const Value& v) { return v.isNumber(); })},
        {"boolean", unary([](const Value& v) { return v.isBoolean(); })},
        {"iterable", unary([](const Value& v) { return v.isIterable(); })},
        {"even", unary(isEven)},
        {"odd", unary(isOdd)},
        {"divisibleby", binary(isDivisible, divisible)},
        {"mapping", unary([](const Value& v) { return v.isObject(); })},
        {"callable", unary([](const Value& v) { return v.isFunction() || v.isMacro(); })},
        {"integer", unary([](const Value& v) { return v.isInt(); })},
        {"true", unary([](const Value& v) { return v.isBoolean() && v.asBool(); })},
        {"false", unary([](const Value& v) { return v.isBoolean() && !v.asBool(); })},
        {"lower",
         unary([](const Value& v) {
             // A text with no cased letters maps to itself, so "123" passes both lower and upper.
             return v.isString() && unicode::lowercased(v.asString()) == v.asString();
         })},
        {"upper",
         unary([](const Value& v) {
             return v.isString() && unicode::uppercased(v.asString()) == v.asString();
         })},
        {"float", unary([](const Value& v) { return v.isDouble(); })},
        {"sequence", unary([](const Value& v) { return v.isString() || v.isArray(); })},
        {"escaped", unary([](const Value&) { return false; })},
        {"filter",
         unary([](const Value& v) {
             return v.isString() && Filters::builtIn().count(v.asString()) != 0;
         })},
        {"test",
         unary([](const Value& v) {
             // This test looks up the very table being returned, but only when the test runs,
             // after the table exists.
             return v.isString() && Tests::builtIn().count(v.asString()) != 0;
         })},
        {"sameas", binary(&Tests::sameas, pair)},
        {"in", binary(isIn, membership)},
        {"eq", eq},
        {"==", eq},
        {"equalto", eq},
        {"ne", ne},
        {"!=", ne},
        {"gt", gt},
        {">", gt},
        {"greaterthan", gt},
        {"ge", ge},
        {">=", ge},
        {"lt", lt},
        {"<", lt},
        {"lessthan", lt},
        {"le", le},
        {"<=", le},
    };
    return table;
}

bool Tests::sameas(const Value& a, const Value& b) {
    // Booleans and none have no order, yet each is the same as itself.
    if ((a.isBoolean() && b.isBoolean()) || (a.isNull() && b.isNull())) {
        // true matches only true, false only false, and none only none.
        return a == b;
    }
    if (a.isBoolean() || b.isBoolean() || a.isNull() || b.isNull()) {
        return false;
    }
    return a.compare(b) == 0;
}

}  // namespace templates
