/*
 * Implements the list filters map, select, reject, selectattr, rejectattr, sum, max and min. Each
 * takes the list as its first positional argument and binds the rest with bindAfterValue against a
 * static parameter list. Input that is not a list gives an empty list, 0 for sum, or undefined for
 * max and min. Members of elements are read through PropertyMembers::evaluate, except in map,
 * which uses resolveAttributeValue. Named tests and filters run through Interpreter.
 */
#include "BuiltinSupport.h"
#include "templates/Environment.h"
#include "templates/Filters.h"
#include "templates/Interpreter.h"
#include "templates/PropertyMembers.h"
#include "templates/TemplateError.h"
#include "templates/Unicode.h"

namespace templates {

namespace {

using builtins::bindAfterValue;

// select and reject: keep the elements whose outcome equals `keep`.
Value selectElements(const Filters::Args& args, const KeywordValues& kwargs,
                     const Filters::Scope& env, bool keep) {
    static const std::string parameters[] = {"testname"};
    static const ArgumentDefaults defaults{{"testname", Value()}};
    if (args.empty() || !args.front().isArray()) {
        return Value(std::vector<Value>());
    }
    const BoundArguments bound = bindAfterValue(args, kwargs, parameters, defaults);
    const Value& test = bound.at(0);
    // Arguments after the list and the test name go to the test: select("divisibleby", 3) gives
    // args of list, name and 3, and each test call receives the item and 3.
    const std::span<const Value> testArguments = builtins::after(args, 2);
    std::vector<Value> out;
    for (const Value& item : args.front().asArray()) {
        bool outcome;
        // Without a string test name the element's own truthiness decides.
        if (test.isString()) {
            std::vector<Value> testArgs{item};
            testArgs.insert(testArgs.end(), testArguments.begin(), testArguments.end());
            outcome = Interpreter::evaluateTest(test.asString(), testArgs, env);
        } else {
            outcome = item.isTruthy();
        }
        // `keep` is true for select and false for reject, so reject keeps the elements the test
        // fails.
        if (outcome == keep) {
            out.push_back(item);
        }
    }
    return Value(std::move(out));
}

Value selectByAttribute(const Filters::Args& args, const KeywordValues& kwargs,
                        const Filters::Scope& env, bool keep, const char* message) {
    static const std::string parameters[] = {"attribute", "testname"};
    static const ArgumentDefaults defaults{{"testname", Value()}};
    if (args.empty() || !args.front().isArray()) {
        return Value(std::vector<Value>());
    }
    const BoundArguments bound = bindAfterValue(args, kwargs, parameters, defaults);
    // The attribute must be a string; the caller supplies the message naming its filter.
    if (!bound.at(0).isString()) {
        throw TemplateError::runtime(message);
    }
    const std::string& attribute = bound.at(0).asString();
    const Value& test = bound.at(1);
    // Here the test's own arguments start after the list, the attribute and the test name.
    const std::span<const Value> testArguments = builtins::after(args, 3);
    std::vector<Value> out;
    for (const Value& item : args.front().asArray()) {
        // A missing member reads as undefined and goes to the test or the truthiness check as
        // such.
        const Value member = PropertyMembers::evaluate(item, attribute);
        bool outcome;
        if (test.isString()) {
            std::vector<Value> testArgs{member};
            testArgs.insert(testArgs.end(), testArguments.begin(), testArguments.end());
            outcome = Interpreter::evaluateTest(test.asString(), testArgs, env);
        } else {
            outcome = member.isTruthy();
        }
        if (outcome == keep) {
            out.push_back(item);
        }
    }
    return Value(std::move(out));
}

// The order of max and min: -1, 0 or 1, or nothing for a pair that has no order.
std::optional<int> rank(const Value& a, const Value& b) {
    // Strings are ordered by unicode::compare and numbers by Value::compare; a string against a
    // number has no order.
    if (a.isString() && b.isString()) {
        return unicode::compare(a.asString(), b.asString());
    }
    if (a.isNumber() && b.isNumber()) {
        return a.compare(b);
    }
    return std::nullopt;
}

// What max and min rank an element by: the element or its member, and that lower-cased when
// case does not count. Made once for each element, however many comparisons it meets.
struct Ranked {
    // Kept as found so an error can describe the value before any lowering.
    Value member;
    Value key;
};

// Without a string attribute the element itself is ranked; lowering applies only to strings, and
// only when case does not count.
Ranked ranked(const Value& item, const Value& attribute, bool caseSensitive) {
    Ranked result;
    result.member =
        attribute.isString() ? PropertyMembers::evaluate(item, attribute.asString()) : item;
    result.key = !caseSensitive && result.member.isString()
                     ? Value(unicode::lowercased(result.member.asString()))
                     : result.member;
    return result;
}

Value extreme(const Filters::Args& args, const KeywordValues& kwargs, bool greatest) {
    static const std::string parameters[] = {"case_sensitive", "attribute"};
    static const ArgumentDefaults defaults{{"case_sensitive", Value(false)},
                                           {"attribute", Value()}};
    if (args.empty() || !args.front().isArray()) {
        return Value::undefined();
    }
    const BoundArguments bound = bindAfterValue(args, kwargs, parameters, defaults);
    const auto& items = args.front().asArray();
    if (items.empty()) {
        return Value::undefined();
    }
    // case_sensitive defaults to false, so "B" ranks as "b"; the element returned still keeps its
    // own case.
    const bool caseSensitive = bound.at(0).isTruthy();
    const Value& attribute = bound.at(1);
    std::size_t best = 0;
    Ranked bestRanked = ranked(items[0], attribute, caseSensitive);
    for (std::size_t i = 1; i < items.size(); ++i) {
        Ranked element = ranked(items[i], attribute, caseSensitive);
        bool better;
        // With an attribute, a key that has no order against the best so far is an error; without
        // one it is passed over, so max of [3, "a", 5] skips "a" and returns 5.
        if (attribute.isString()) {
            // Operands are swapped so that -1 always means the new element wins: for max, best <
            // element; for min, element < best. Equal keys keep the earlier element.
            const Ranked& left = greatest ? bestRanked : element;
            const Ranked& right = greatest ? element : bestRanked;
            const std::optional<int> order = rank(left.key, right.key);
            if (!order) {
                throw TemplateError::runtime("Cannot compare values of different types (" +
                                             left.member.description() + " and " +
                                             right.member.description() + ")");
            }
            better = *order == -1;
        } else {
            const std::optional<int> order = rank(element.key, bestRanked.key);
            // An element that cannot be ranked against the best is never better.
            better = order && *order == (greatest ? 1 : -1);
        }
        if (better) {
            best = i;
            bestRanked = std::move(element);
        }
    }
    // The element is returned, not its key or member.
    return items[best];
}

}  // namespace

Value Filters::map(const Args& args, const KeywordValues& kwargs, const Scope& env) {
    static const std::string parameters[] = {"filterName", "attribute", "default"};
    static const ArgumentDefaults defaults{
        {"filterName", Value()}, {"attribute", Value()}, {"default", Value()}};
    if (args.empty() || !args.front().isArray()) {
        return Value(std::vector<Value>());
    }
    const BoundArguments bound = bindAfterValue(args, kwargs, parameters, defaults);
    std::vector<Value> out;
    // A filter name wins over attribute; each element is passed alone, with no keywords.
    if (bound.at(0).isString()) {
        static const KeywordValues noKeywords;
        const std::string& name = bound.at(0).asString();
        for (const Value& item : args.front().asArray()) {
            out.push_back(Interpreter::applyFilter(name, {item}, noKeywords, env));
        }
        return Value(std::move(out));
    }
    const Value& attribute = bound.at(1);
    // With neither a filter name nor an attribute the result is an empty list.
    if (attribute.isNull()) {
        return Value(std::move(out));
    }
    for (const Value& item : args.front().asArray()) {
        Value member = resolveAttributeValue(item, attribute);
        // An undefined member is replaced by default, null unless given.
        out.push_back(member.isUndefined() ? bound.at(2) : std::move(member));
    }
    return Value(std::move(out));
}

Value Filters::select(const Args& args, const KeywordValues& kwargs, const Scope& env) {
    return selectElements(args, kwargs, env, true);
}

Value Filters::reject(const Args& args, const KeywordValues& kwargs, const Scope& env) {
    return selectElements(args, kwargs, env, false);
}

Value Filters::selectattr(const Args& args, const KeywordValues& kwargs, const Scope& env) {
    return selectByAttribute(args, kwargs, env, true,
                             "selectattr filter requires attribute parameter");
}

Value Filters::rejectattr(const Args& args, const KeywordValues& kwargs, const Scope& env) {
    return selectByAttribute(args, kwargs, env, false,
                             "rejectattr filter requires attribute parameter");
}

Value Filters::sum(const Args& args, const KeywordValues& kwargs, const Scope& env) {
    static const std::string parameters[] = {"attribute", "start"};
    static const ArgumentDefaults defaults{{"attribute", Value()}, {"start", Value(0)}};
    if (args.empty() || !args.front().isArray()) {
        return Value(0);
    }
    const BoundArguments bound = bindAfterValue(args, kwargs, parameters, defaults);
    std::vector<Value> values;
    // Members are gathered first, then added in order onto start, which defaults to 0; without a
    // string attribute the elements themselves are summed.
    for (const Value& item : args.front().asArray()) {
        values.push_back(bound.at(0).isString()
                             ? PropertyMembers::evaluate(item, bound.at(0).asString())
                             : item);
    }
    // Without an environment the default limits apply to each addition.
    const RenderLimits limits = env ? env->limits() : RenderLimits{};
    Value total = bound.at(1);
    for (const Value& value : values) {
        total = total.add(value, limits);
    }
    return total;
}

Value Filters::max(const Args& args, const KeywordValues& kwargs, const Scope&) {
    return extreme(args, kwargs, true);
}

Value Filters::min(const Args& args, const KeywordValues& kwargs, const Scope&) {
    return extreme(args, kwargs, false);
}

}  // namespace templates
