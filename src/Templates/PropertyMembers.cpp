/*
 * Gives string and object values the members a template reaches by dot access. evaluate picks a
 * table by the receiver's kind and walks its rows of name and factory. A matching factory captures
 * the receiver in a callable Value, mostly built by method, which binds positional and keyword
 * arguments to a parameter list and defaults before running the body. The tables, parameter arrays
 * and defaults are function statics, so the spans and references kept by those callables stay
 * valid. A string lookup that finds a method is charged to RenderBudget as a read of the whole
 * receiver, and an object lookup falls back to the object's own entry.
 */
#include "templates/PropertyMembers.h"

#include <algorithm>
#include <string>

#include "BuiltinSupport.h"
#include "LimitErrors.h"
#include "templates/CallArguments.h"
#include "templates/RenderBudget.h"
#include "templates/TemplateError.h"
#include "templates/Unicode.h"

namespace templates {

namespace {

using builtins::keyValue;

// A method value: binds the call's arguments against `parameters`, then runs `body` on the
// receiver's own copy (and the rendering's limits, for a body that builds text).
template <class Body>
Value method(const Value& receiver, std::span<const std::string> parameters,
             const ArgumentDefaults& defaults, Body body) {
    // `parameters` and `defaults` are held by span and by reference, not copied: every caller
    // passes static storage, which outlives any function value made here. The receiver is copied
    // in, so the callable still works after the expression that named it is gone.
    return Value::function([receiver, parameters, &defaults, body](
                               const std::vector<Value>& args, const KeywordValues& kwargs,
                               const std::shared_ptr<Environment>& env) -> Value {
        const BoundArguments bound = resolveCallArguments(args, kwargs, parameters, defaults);
        // The body's signature picks the path: a four-argument body (split, replace) receives the
        // limits itself and nothing is checked here, while a three-argument body is measured
        // afterwards.
        if constexpr (std::is_invocable_v<Body, const Value&, const BoundArguments&,
                                          const std::vector<Value>&, const RenderLimits&>) {
            return body(receiver, bound, args, builtins::limitsOf(env));
        } else {
            // Case mapping may grow a text by a small factor: the limit holds for the result.
            Value result = body(receiver, bound, args);
            // Only a text result is measured; a list or boolean result passes unchecked.
            if (result.isString()) {
                checkTextLength(result.asString().size(), builtins::limitsOf(env));
            }
            return result;
        }
    });
}

// Shared by every method that has no defaults; it has static storage, so the reference method
// captures stays valid.
const ArgumentDefaults noDefaults;
// C++ has no zero-length arrays, so one element is declared and none() shows a span of length 0
// over it.
const std::string noParameters[1] = {};
std::span<const std::string> none() {
    return std::span(noParameters, 0);
}

// Binds upper, lower and title with no parameters; the three-argument body means method checks the
// mapped text's length.
Value caseMethod(const Value& receiver, std::string (*mapping)(std::string_view)) {
    return method(receiver, none(), noDefaults,
                  [mapping](const Value& text, const BoundArguments&, const std::vector<Value>&) {
                      return Value(mapping(text.asString()));
                  });
}

// Built without method so that an extra positional argument is reported under the caller's own
// name, such as lstrip(), before binding. With chars absent or null, whitespace and line breaks
// are trimmed; with a string, the scalars in it are trimmed, so "xxhixx".strip("x") gives "hi".
// `leading` and `trailing` choose the ends: lstrip passes true and false.
Value stripMethod(const Value& receiver, const char* name, bool leading, bool trailing) {
    static const std::string parameters[] = {"chars"};
    static const ArgumentDefaults defaults{{"chars", Value()}};
    const std::string methodName(name);
    return Value::function([receiver, methodName, leading, trailing](
                               const std::vector<Value>& args, const KeywordValues& kwargs,
                               const std::shared_ptr<Environment>&) -> Value {
        // Only positional arguments are counted here; chars can still arrive by keyword.
        if (args.size() > 1) {
            throw TemplateError::runtime(methodName + "() takes at most 1 argument (" +
                                         std::to_string(args.size()) + " given)");
        }
        const BoundArguments bound = resolveCallArguments(args, kwargs, parameters, defaults);
        const Value& chars = bound.at(0);
        const std::string_view text = receiver.asString();
        if (chars.isNull()) {
            return Value(std::string(
                unicode::trimmed(text, unicode::isSpaceOrLineBreak, leading, trailing)));
        }
        if (!chars.isString()) {
            throw TemplateError::runtime(methodName + "() chars argument must be a string or null");
        }
        // The set holds the scalars of chars, so a multi-byte character in chars is matched whole
        // rather than byte by byte.
        const unicode::ScalarSet set(chars.asString());
        return Value(std::string(unicode::trimmed(
            text, [&set](char32_t c) { return set.contains(c); }, leading, trailing)));
    });
}

// Calls piece(start, length) for each piece of the text, in order. A separator is found under
// canonical equivalence, and the pieces keep their bytes.
template <class Piece>
void forEachPiece(const Value& receiver, const Value& separator, const Value& maxsplit,
                  Piece piece) {
    // Without a string separator the text is cut at each ASCII space and empty pieces are dropped;
    // maxsplit is not consulted. For "a  b " the pieces are (0,1) and (3,1): the run between the
    // two spaces and the end after the last space give no piece.
    const std::string_view text = receiver.asString();
    if (!separator.isString()) {
        std::size_t start = 0;
        // `<=` lets a text with no trailing space reach its last piece; once end is the text's
        // size, start becomes size + 1 and the loop stops.
        while (start <= text.size()) {
            std::size_t end = text.find(' ', start);
            if (end == std::string::npos) {
                end = text.size();
            }
            if (end > start) {
                piece(start, end - start);
            }
            start = end + 1;
        }
        return;
    }
    // A negative or non-integer maxsplit becomes -1, which ++steps, starting at 1, never equals,
    // so every occurrence splits.
    const std::int64_t limit = maxsplit.isInt() && maxsplit.asInt() >= 0 ? maxsplit.asInt() : -1;
    std::size_t start = 0;
    // maxsplit 0 skips the search, leaving the whole text as one piece.
    if (limit != 0) {
        std::int64_t steps = 0;
        std::string textScratch;
        std::string separatorScratch;
        // Matches are found between the canonical forms, but `found` and `end` are used as byte
        // offsets into the text, so pieces are cut from the bytes as written. The scratch strings
        // are declared outside the call so whatever canonicalText places in them lives through the
        // whole search.
        unicode::forEachCanonicalOccurrence(text, receiver.canonicalText(textScratch),
                                            separator.canonicalText(separatorScratch),
                                            [&](std::size_t found, std::size_t end) {
                                                piece(start, found - start);
                                                start = end;
                                                // Returning false ends the search: with maxsplit 1,
                                                // "a,b,c" split on "," gives "a", then the final
                                                // piece "b,c".
                                                return ++steps != limit;
                                            });
    }
    // The remainder is always emitted, even when empty, so "a," split on "," gives "a" and "".
    piece(start, text.size() - start);
}

Value split(const Value& receiver, const BoundArguments& bound, const std::vector<Value>&,
            const RenderLimits& limits) {
    const std::string& text = receiver.asString();
    const Value& separator = bound.at(0);
    const Value& maxsplit = bound.at(1);
    // An empty separator gives a one-element list holding the receiver rather than an error.
    if (separator.isString() && separator.asString().empty()) {
        return Value(std::vector<Value>{receiver});
    }
    // A text of no more bytes than the limit cannot give more pieces; a longer one is counted
    // before anything is built.
    if (text.size() >= limits.maximumArrayLength) {
        std::size_t count = 0;
        forEachPiece(receiver, separator, maxsplit,
                     [&count](std::size_t, std::size_t) { ++count; });
        checkArrayLength(count, limits);
    }
    std::vector<Value> pieces;
    forEachPiece(receiver, separator, maxsplit, [&](std::size_t start, std::size_t length) {
        // substr copies from the receiver's own bytes, not from its canonical form.
        pieces.emplace_back(text.substr(start, length));
    });
    return Value(std::move(pieces));
}

Value replace(const Value& receiver, const BoundArguments& bound, const std::vector<Value>&,
              const RenderLimits& limits) {
    const Value& old = bound.at(0);
    const Value& replacement = bound.at(1);
    const Value& count = bound.at(2);
    if (!old.isString() || !replacement.isString()) {
        throw TemplateError::runtime("replace() requires 'old' and 'new' string arguments");
    }
    std::optional<std::int64_t> limit;
    // A negative or non-integer count leaves no limit, as the default of -1 does.
    if (count.isInt() && count.asInt() >= 0) {
        limit = count.asInt();
    }
    // The text length limit is handed to the call, since this four-argument body is not measured
    // by method.
    return Value(builtins::replaceOccurrences(receiver, old, replacement.asString(), limit,
                                              limits.maximumTextLength));
}

Value affix(const Value& receiver, const BoundArguments& bound, bool prefix) {
    const Value& candidate = bound.at(0);
    if (!candidate.isString()) {
        throw TemplateError::runtime(prefix ? "startswith() requires a string prefix"
                                            : "endswith() requires a string suffix");
    }
    const std::string& text = receiver.asString();
    const std::string& part = candidate.asString();
    // An empty part matches any text, and the boundary check is skipped.
    if (part.empty()) {
        return Value(true);
    }
    // The part must end (or begin) on a character boundary of the text, as every search does.
    const auto affixed = [prefix](std::string_view whole, std::string_view piece) {
        if (prefix) {
            return whole.starts_with(piece) && unicode::isCharacterBoundary(whole, piece.size());
        }
        return whole.ends_with(piece) &&
               unicode::isCharacterBoundary(whole, whole.size() - piece.size());
    };
    // Pure ASCII needs no canonical form, so the bytes are compared directly.
    if (unicode::isAscii(text) && unicode::isAscii(part)) {
        return Value(affixed(text, part));
    }
    std::string wholeScratch, pieceScratch;
    // Otherwise both sides are compared in canonical form, so equivalent spellings of the same
    // characters match.
    return Value(
        affixed(receiver.canonicalText(wholeScratch), candidate.canonicalText(pieceScratch)));
}

// Each entry becomes a two-element list of key and value, in the object's iteration order.
std::vector<Value> objectItems(const Value::Object& entries) {
    std::vector<Value> items;
    items.reserve(entries.size());
    for (const auto& entry : entries) {
        // Built in place: a list from braces would copy both values once more.
        std::vector<Value> pair;
        pair.reserve(2);
        pair.push_back(keyValue(entry.key));
        pair.push_back(entry.value);
        items.emplace_back(std::move(pair));
    }
    return items;
}

// A key that cannot be an object key, or one not present, gives the default, null unless given:
// get("x", 5) on an object without x returns 5.
Value objectGet(const Value& receiver, const BoundArguments& bound, const std::vector<Value>&) {
    const Value& key = bound.at(0);
    const Value::Object& entries = receiver.asObject();
    if (const std::optional<ObjectKey> objectKey = key.asObjectKey()) {
        if (const Value* found = entries.get(*objectKey)) {
            return *found;
        }
    }
    return bound.at(1);
}

// The first row whose name matches wins; no match gives undefined, so the caller can try something
// else.
Value member(const PropertyMembers::MemberTable& table, const Value& receiver,
             std::string_view name) {
    // The tables are short and most names asked for are none of theirs (an object's keys): a
    // row of length-first comparisons costs less than hashing the name.
    for (const auto& [member, factory] : table) {
        if (member == name) {
            return factory(receiver);
        }
    }
    return Value::undefined();
}

}  // namespace

std::vector<Value> PropertyMembers::items(const Value::Object& entries) {
    return objectItems(entries);
}

// The table is built once, on first call; the parameter arrays and defaults beside it are static
// too, since method keeps spans and references to them.
const PropertyMembers::MemberTable& PropertyMembers::stringMembers() {
    static const std::string splitParameters[] = {"separator", "maxsplit"};
    // A null separator selects space splitting in forEachPiece; maxsplit -1 means no limit.
    static const ArgumentDefaults splitDefaults{{"separator", Value()}, {"maxsplit", Value(-1)}};
    static const std::string replaceParameters[] = {"old", "new", "count"};
    // Only count has a default, -1, meaning no limit.
    static const ArgumentDefaults replaceDefaults{{"count", Value(-1)}};
    static const std::string prefixParameters[] = {"prefix"};
    static const std::string suffixParameters[] = {"suffix"};
    // Rows: member name, then the factory that binds it to a receiver.
    static const MemberTable table{
        {"upper", [](const Value& s) { return caseMethod(s, unicode::uppercased); }},
        {"lower", [](const Value& s) { return caseMethod(s, unicode::lowercased); }},
        {"title", [](const Value& s) { return caseMethod(s, unicode::capitalizedWords); }},
        {"strip", [](const Value& s) { return stripMethod(s, "strip", true, true); }},
        {"lstrip", [](const Value& s) { return stripMethod(s, "lstrip", true, false); }},
        {"rstrip", [](const Value& s) { return stripMethod(s, "rstrip", false, true); }},
        {"split", [](const Value& s) { return method(s, splitParameters, splitDefaults, split); }},
        {"replace",
         [](const Value& s) { return method(s, replaceParameters, replaceDefaults, replace); }},
        {"startswith",
         [](const Value& s) {
             // The same affix body serves startswith and endswith, with the flag choosing the end.
             return method(s, prefixParameters, noDefaults,
                           [](const Value& r, const BoundArguments& b, const std::vector<Value>&) {
                               return affix(r, b, true);
                           });
         }},
        {"endswith",
         [](const Value& s) {
             return method(s, suffixParameters, noDefaults,
                           [](const Value& r, const BoundArguments& b, const std::vector<Value>&) {
                               return affix(r, b, false);
                           });
         }},
    };
    return table;
}

// These names take precedence over an object's own keys of the same name, since
// evaluateObjectProperty tries this table first.
const PropertyMembers::MemberTable& PropertyMembers::objectMembers() {
    static const std::string getParameters[] = {"key", "default"};
    static const ArgumentDefaults getDefaults{{"default", Value()}};
    static const MemberTable table{
        {"items",
         [](const Value& o) {
             return method(o, none(), noDefaults,
                           [](const Value& r, const BoundArguments&, const std::vector<Value>&) {
                               return Value(objectItems(r.asObject()));
                           });
         }},
        {"get", [](const Value& o) { return method(o, getParameters, getDefaults, objectGet); }},
        {"keys",
         [](const Value& o) {
             return method(o, none(), noDefaults,
                           [](const Value& r, const BoundArguments&, const std::vector<Value>&) {
                               std::vector<Value> keys;
                               for (const auto& entry : r.asObject()) {
                                   // Keys go through keyValue, as in items, so both give keys in
                                   // the same form.
                                   keys.push_back(keyValue(entry.key));
                               }
                               return Value(std::move(keys));
                           });
         }},
        {"values",
         [](const Value& o) {
             return method(o, none(), noDefaults,
                           [](const Value& r, const BoundArguments&, const std::vector<Value>&) {
                               // Copies the values into a new list.
                               const auto values = r.asObject().values();
                               return Value(std::vector<Value>(values.begin(), values.end()));
                           });
         }},
    };
    return table;
}

// Only strings and objects have members; any other receiver gives undefined.
Value PropertyMembers::evaluate(const Value& receiver, std::string_view name) {
    if (receiver.isString()) {
        return evaluateStringProperty(receiver, name);
    }
    if (receiver.isObject()) {
        return evaluateObjectProperty(receiver, name);
    }
    return Value::undefined();
}

Value PropertyMembers::evaluateStringProperty(const Value& text, std::string_view name) {
    Value method = member(stringMembers(), text, name);
    // Charged at lookup, whether or not the method is then called; a name not in the table costs
    // nothing.
    if (!method.isUndefined()) {
        // Every string method reads its receiver whole.
        RenderBudget::countRead(text.asString().size());
    }
    return method;
}

Value PropertyMembers::evaluateObjectProperty(const Value& object, std::string_view name) {
    Value method = member(objectMembers(), object, name);
    if (!method.isUndefined()) {
        return method;
    }
    // Falls back to the object's own entry by name; a missing one is undefined rather than an
    // error.
    const Value* value = findValue(object.asObject(), name);
    return value ? *value : Value::undefined();
}

}  // namespace templates
