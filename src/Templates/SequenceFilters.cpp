/*
 * Filters that measure, pick from, reorder and regroup a value: a string counted by characters, an
 * array, or an object. Each filter takes the piped value as args.front() and binds any further
 * arguments with bindAfterValue, then branches on the value's kind. Strings are walked character
 * by character with the unicode helpers rather than by bytes, and mostly without building a list
 * of their characters. Helpers in the anonymous namespace are shared by several filters:
 * bindNothing for filters that take no parameters, randomBelow, and endOf for first and last. The
 * join output is capped by the scope's render limits through a TextBuilder.
 */
#include <random>

#include "BuiltinSupport.h"
#include "LimitErrors.h"
#include "TextBuilder.h"
#include "templates/Filters.h"
#include "templates/PropertyMembers.h"
#include "templates/TemplateError.h"
#include "templates/Unicode.h"

namespace templates {

namespace {

using builtins::after;
using builtins::bindAfterValue;

// One element only because a C++ array cannot be empty; the span `none` covers none of it and is
// the parameter list for filters that take no arguments after the value.
const std::string noParameters[1];
const std::span<const std::string> none(noParameters, 0);

// The binding result is dropped: this runs bindAfterValue only for what it does with arguments
// when no parameters are declared.
void bindNothing(const std::vector<Value>& args, const KeywordValues& kwargs) {
    bindAfterValue(args, kwargs, none);
}

// Uniform in [0, bound - 1], so bound must be at least 1; every caller rejects empty input first.
// For example, bound 3 gives 0, 1 or 2. The generator is per thread and seeded once, so threads
// share no generator state.
std::size_t randomBelow(std::size_t bound) {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, bound - 1)(generator);
}

// One Value per character in text order, as unicode::characters splits the text; list uses this
// for strings.
std::vector<Value> characterValues(std::string_view text) {
    std::vector<Value> out;
    for (const std::string_view character : unicode::characters(text)) {
        out.emplace_back(character);
    }
    return out;
}

// The first or last character of a string or element of an array.
Value endOf(const std::vector<Value>& args, const KeywordValues& kwargs, bool front,
            const char* message) {
    // With no value at all the result is undefined before any binding, so extra arguments are not
    // looked at in that case.
    if (args.empty()) {
        return Value::undefined();
    }
    bindNothing(args, kwargs);
    const Value& value = args.front();
    if (value.isString()) {
        // Found by walking the text once, not by storing where each of its characters starts.
        std::string_view character;
        // The front character is the range [0, 1). The last can only be found by visiting every
        // character and keeping the final one seen.
        if (front) {
            character = unicode::characterRange(value.asString(), 0, 1);
        } else {
            unicode::forEachCharacter(value.asString(), [&](std::string_view each) {
                character = each;
                return true;
            });
        }
        // Empty text has no character and gives undefined, as an empty array does.
        return character.empty() ? Value::undefined() : Value(character);
    }
    if (value.isArray()) {
        const auto& items = value.asArray();
        if (items.empty()) {
            return Value::undefined();
        }
        return front ? items.front() : items.back();
    }
    // Any other kind, null and numbers included, fails with the caller's message.
    throw TemplateError::runtime(message);
}

}  // namespace

// Strings are measured in characters as unicode::characterCount counts them, not bytes; an
// undefined value counts as 0. No argument, or any kind not listed, falls through to the error.
Value Filters::length(const Args& args, const KeywordValues& kwargs, const Scope&) {
    bindNothing(args, kwargs);
    if (!args.empty()) {
        const Value& value = args.front();
        switch (value.kind()) {
            case Value::Kind::string:
                return Value(unicode::characterCount(value.asString()));
            case Value::Kind::array:
                return Value(value.asArray().size());
            case Value::Kind::object:
                return Value(value.asObject().size());
            case Value::Kind::undefined:
                return Value(0);
            default:
                break;
        }
    }
    throw TemplateError::runtime("length filter requires string, array, or object");
}

Value Filters::join(const Args& args, const KeywordValues& kwargs, const Scope& env) {
    static const std::string parameters[] = {"separator", "attribute"};
    static const ArgumentDefaults defaults{{"separator", Value("")}, {"attribute", Value()}};
    // The value is checked before binding, so a non-array fails here whatever the other arguments
    // are.
    if (args.empty() || !args.front().isArray()) {
        throw TemplateError::runtime("join filter requires array");
    }
    const BoundArguments bound = bindAfterValue(args, kwargs, parameters, defaults);
    const std::string separator = bound.at(0).description();
    const Value& attribute = bound.at(1);
    const RenderLimits& limits = builtins::limitsOf(env);
    TextBuilder out(limits.maximumTextLength);
    std::string piece;
    // The separator goes only between items: ["a", "b", "c"] with "-" gives "a-b-c", and an empty
    // array gives "".
    bool firstItem = true;
    for (const Value& item : args.front().asArray()) {
        if (!firstItem) {
            out.append(separator);
        }
        firstItem = false;
        // A null attribute means the item itself is joined; otherwise resolveAttributeValue picks
        // the part of each item to show.
        const Value& shown = attribute.isNull() ? item : resolveAttributeValue(item, attribute);
        if (shown.isString()) {
            out.append(shown.asString());
        } else {
            // The printed form of one item, bounded by the room the text has left.
            piece.clear();
            // Printing is bounded by the room the output has left. Any TemplateError from it is
            // reported as the text-length error, by checking a length one past the maximum.
            try {
                shown.appendDescription(piece, limits.maximumTextLength - out.size());
            } catch (const TemplateError&) {
                checkTextLength(limits.maximumTextLength + 1, limits);
            }
            out.append(piece);
        }
    }
    return Value(out.take());
}

Value Filters::default_(const Args& args, const KeywordValues& kwargs, const Scope&) {
    static const std::string parameters[] = {"default_value", "boolean"};
    static const ArgumentDefaults defaults{{"boolean", Value(false)}};
    // Binding comes first, so the parameters are checked even when there is no value.
    const BoundArguments bound = bindAfterValue(args, kwargs, parameters, defaults);
    const Value value = args.empty() ? Value::undefined() : args.front();
    // Only undefined is replaced, or false as well when boolean is truthy: default(false, "x")
    // stays false, default(false, "x", true) gives "x". Null and empty strings are kept.
    if (value.isUndefined() || (bound.at(1).isTruthy() && value.isBoolean() && !value.asBool())) {
        return bound.at(0);
    }
    return value;
}

Value Filters::first(const Args& args, const KeywordValues& kwargs, const Scope&) {
    return endOf(args, kwargs, true, "first filter requires array or string");
}

Value Filters::last(const Args& args, const KeywordValues& kwargs, const Scope&) {
    return endOf(args, kwargs, false, "last filter requires array or string");
}

Value Filters::random(const Args& args, const KeywordValues& kwargs, const Scope&) {
    if (args.empty()) {
        return Value::undefined();
    }
    bindNothing(args, kwargs);
    const Value& value = args.front();
    // Index pick, drawn from [0, count), selects one character. A string of three characters gives
    // one of its characters 0, 1 or 2.
    if (value.isString()) {
        // Counted and picked in passes, without a list of the characters.
        const std::size_t count = unicode::characterCount(value.asString());
        if (count == 0) {
            return Value::undefined();
        }
        const std::size_t pick = randomBelow(count);
        return Value(unicode::characterRange(value.asString(), pick, pick + 1));
    }
    if (value.isArray()) {
        const auto& items = value.asArray();
        return items.empty() ? Value::undefined() : items[randomBelow(items.size())];
    }
    // An object yields one of its keys, not a value. Other kinds give undefined rather than an
    // error.
    if (value.isObject()) {
        const auto& keys = value.asObject().keys();
        return keys.empty() ? Value::undefined() : Value(keys[randomBelow(keys.size())]);
    }
    return Value::undefined();
}

Value Filters::reverse(const Args& args, const KeywordValues& kwargs, const Scope&) {
    if (args.empty()) {
        return Value::undefined();
    }
    bindNothing(args, kwargs);
    const Value& value = args.front();
    if (value.isString()) {
        // Each character is written where it ends up, counted from the end, in one pass and
        // without a list of the characters.
        const std::string& text = value.asString();
        // The byte-reverse shortcut needs every byte to be a character. A CR LF pair is a single
        // character, and reversing its bytes would give LF CR, so text with a CR goes the slow
        // way.
        if (unicode::isAscii(text) && text.find('\r') == std::string::npos) {
            return Value(std::string(text.rbegin(), text.rend()));  // a byte to each character
        }
        // The output has the input's size. Each character is copied so it ends at out.end() minus
        // the bytes already visited. For "aé" (1 + 2 bytes), 'a' lands at offset 2 and "é" at
        // offset 0, giving "éa".
        std::string out(text.size(), '\0');
        std::size_t start = 0;
        unicode::forEachCharacter(text, [&](std::string_view character) {
            std::copy(character.begin(), character.end(),
                      out.end() - static_cast<std::ptrdiff_t>(start + character.size()));
            start += character.size();
            return true;
        });
        return Value(std::move(out));
    }
    if (value.isArray()) {
        std::vector<Value> items = value.asArray().toVector();
        std::reverse(items.begin(), items.end());
        return Value(std::move(items));
    }
    throw TemplateError::runtime("reverse filter requires array or string");
}

Value Filters::list(const Args& args, const KeywordValues& kwargs, const Scope& env) {
    if (args.empty()) {
        return Value(std::vector<Value>());
    }
    bindNothing(args, kwargs);
    const Value& value = args.front();
    // An array is given back as it is; an object gives its values. Any other kind, and no value at
    // all, gives an empty list.
    if (value.isArray()) {
        return value;
    }
    if (value.isObject()) {
        const auto values = value.asObject().values();
        return Value(std::vector<Value>(values.begin(), values.end()));
    }
    if (value.isString()) {
        // The character count is checked against the render limits before one Value per character
        // is built.
        checkCharacterCount(value.asString(), builtins::limitsOf(env));
        return Value(characterValues(value.asString()));
    }
    return Value(std::vector<Value>());
}

Value Filters::items(const Args& args, const KeywordValues& kwargs, const Scope&) {
    if (args.empty()) {
        return Value(std::vector<Value>());
    }
    bindNothing(args, kwargs);
    // Anything but an object gives an empty list. An object gives PropertyMembers::items of it.
    if (!args.front().isObject()) {
        return Value(std::vector<Value>());
    }
    return Value(PropertyMembers::items(args.front().asObject()));
}

Value Filters::attr(const Args& args, const KeywordValues& kwargs, const Scope&) {
    static const std::string parameters[] = {"attribute"};
    if (args.empty()) {
        return Value::undefined();
    }
    const BoundArguments bound = bindAfterValue(args, kwargs, parameters);
    // The attribute name must be a string; a missing or non-text name is an error.
    if (!bound.at(0).isString()) {
        throw TemplateError::runtime("attr filter requires attribute parameter");
    }
    return PropertyMembers::evaluate(args.front(), bound.at(0).asString());
}

Value Filters::slice(const Args& args, const KeywordValues& kwargs, const Scope&) {
    static const std::string parameters[] = {"numSlices", "fillWith"};
    static const ArgumentDefaults defaults{{"fillWith", Value()}};
    if (args.empty() || !args.front().isArray()) {
        return Value(std::vector<Value>());
    }
    const BoundArguments bound = bindAfterValue(args, kwargs, parameters, defaults);
    const Value& count = bound.at(0);
    const auto& items = args.front().asArray();
    // More slices than the array could ever need are refused rather than allocated.
    if (!count.isInt() || count.asInt() < 1 ||
        static_cast<std::uint64_t>(count.asInt()) > items.size() + (1u << 20)) {
        throw TemplateError::runtime("slice filter requires positive integer numSlices parameter");
    }
    const auto k = static_cast<std::size_t>(count.asInt());
    // Items fill rows of k columns, and item p goes to slice p % k. With 5 items and k = 2 there
    // are 3 rows: slice 0 gets items 0, 2, 4 and slice 1 gets items 1, 3 and fillWith. An empty
    // array gives k empty slices.
    const std::size_t rows = (items.size() + k - 1) / k;
    std::vector<std::vector<Value>> slices(k);
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t j = 0; j < k; ++j) {
            const std::size_t p = r * k + j;
            slices[j].push_back(p < items.size() ? items[p] : bound.at(1));
        }
    }
    std::vector<Value> out;
    out.reserve(k);
    for (auto& slice : slices) {
        out.emplace_back(std::move(slice));
    }
    return Value(std::move(out));
}

Value Filters::batch(const Args& args, const KeywordValues& kwargs, const Scope&) {
    static const std::string parameters[] = {"batchSize", "fillWith"};
    static const ArgumentDefaults defaults{{"fillWith", Value()}};
    if (args.empty() || !args.front().isArray()) {
        return Value(std::vector<Value>());
    }
    const BoundArguments bound = bindAfterValue(args, kwargs, parameters, defaults);
    const Value& size = bound.at(0);
    // The same cap as slice bounds the batch size, because the last batch is padded to the full
    // width.
    if (!size.isInt() || size.asInt() < 1 ||
        static_cast<std::uint64_t>(size.asInt()) > args.front().asArray().size() + (1u << 20)) {
        throw TemplateError::runtime("batch filter requires positive integer batchSize parameter");
    }
    const auto width = static_cast<std::uint64_t>(size.asInt());
    std::vector<Value> out;
    std::vector<Value> current;
    for (const Value& item : args.front().asArray()) {
        current.push_back(item);
        if (current.size() == width) {
            out.emplace_back(std::move(current));
            current.clear();
        }
    }
    // Only the last batch can be short, and it is padded with fillWith. For 5 items in batches of
    // 2 the result is [0, 1], [2, 3], [4, fill]. An empty array gives no batches.
    if (!current.empty()) {
        current.resize(width, bound.at(1));
        out.emplace_back(std::move(current));
    }
    return Value(std::move(out));
}

}  // namespace templates
