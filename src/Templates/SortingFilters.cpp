/*
 * Filters that order, group and deduplicate arrays and objects. Every sort runs std::stable_sort
 * over item positions, with each sort key computed once before sorting, so items with equal keys
 * keep their input order. Case is ignored by default: sort, groupby and unique compare lower-cased
 * text, and dictsort compares case-folded text. Items are read through PropertyMembers when an
 * attribute is named, and a value of the wrong kind gives an empty list rather than an error.
 */
#include <algorithm>
#include <numeric>
#include <unordered_set>

#include "BuiltinSupport.h"
#include "templates/Filters.h"
#include "templates/PropertyMembers.h"
#include "templates/TemplateError.h"
#include "templates/Unicode.h"

namespace templates {

namespace {

using builtins::bindAfterValue;

// Stable sort of `items` by `key`, texts compared without regard to case unless
// `caseSensitive`. Each key is made once, and lower-cased once, rather than at every comparison:
// the sort compares each item some log n times, and the keys keep their canonical forms.
template <class Key>
void stableSortBy(std::vector<Value>& items, Key key, bool caseSensitive) {
    std::vector<Value> keys;
    keys.reserve(items.size());
    for (const Value& item : items) {
        keys.push_back(key(item));
    }
    // What texts compare by; other keys compare as they are (and fail with their own values).
    std::vector<Value> lowered;
    // Only string keys get a lowered form; the other slots hold a placeholder that the comparison
    // never reads.
    if (!caseSensitive) {
        lowered.reserve(keys.size());
        for (const Value& k : keys) {
            lowered.push_back(k.isString() ? Value(unicode::lowercased(k.asString())) : Value());
        }
    }
    // The sort moves positions, not items, so keys[p] and lowered[p] stay matched with items[p]
    // throughout.
    std::vector<std::size_t> positions(items.size());
    std::iota(positions.begin(), positions.end(), 0);
    std::stable_sort(positions.begin(), positions.end(), [&](std::size_t a, std::size_t b) {
        // Lowered forms are used only when both keys are strings. A string beside a non-string is
        // compared by its original key.
        if (!caseSensitive && keys[a].isString() && keys[b].isString()) {
            return lowered[a].compare(lowered[b]) < 0;
        }
        return keys[a].compare(keys[b]) < 0;
    });
    std::vector<Value> sorted;
    sorted.reserve(items.size());
    for (const std::size_t p : positions) {
        sorted.push_back(items[p]);
    }
    items = std::move(sorted);
}

}  // namespace

Value Filters::sort(const Args& args, const KeywordValues& kwargs, const Scope&) {
    static const std::string parameters[] = {"reverse", "case_sensitive", "attribute"};
    static const ArgumentDefaults defaults{
        {"reverse", Value(false)}, {"case_sensitive", Value(false)}, {"attribute", Value()}};
    if (args.empty() || !args.front().isArray()) {
        return Value(std::vector<Value>());
    }
    const BoundArguments bound = bindAfterValue(args, kwargs, parameters, defaults);
    const bool caseSensitive = bound.at(1).isTruthy();
    std::vector<std::string> names;
    if (bound.at(2).isString()) {
        const std::string& text = bound.at(2).asString();
        std::size_t start = 0;
        // Names are split on commas and trimmed, and empty pieces are dropped: "age, ,name" gives
        // ["age", "name"]. The test is <= so that a trailing piece is still visited; the loop ends
        // once start passes the end.
        while (start <= text.size()) {
            std::size_t comma = text.find(',', start);
            if (comma == std::string::npos) {
                comma = text.size();
            }
            const std::string_view piece = unicode::trimmed(
                std::string_view(text).substr(start, comma - start), unicode::isSpaceOrLineBreak,
                true, true);
            if (!piece.empty()) {
                names.emplace_back(piece);
            }
            start = comma + 1;
        }
    }
    std::vector<Value> items = args.front().asArray().toVector();
    // With no attribute names, the items themselves are the keys.
    if (names.empty()) {
        stableSortBy(
            items, [](const Value& v) { return v; }, caseSensitive);
    }
    // The last name is sorted first, then each earlier one, and stability makes the first name
    // decide. For ["age", "name"] the items end up ordered by age, with equal ages ordered by
    // name.
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        stableSortBy(
            items, [&](const Value& v) { return PropertyMembers::evaluate(v, *name); },
            caseSensitive);
    }
    // Reverse flips the whole sorted list, so items with equal keys also come out in reverse input
    // order.
    if (bound.at(0).isTruthy()) {
        std::reverse(items.begin(), items.end());
    }
    return Value(std::move(items));
}

Value Filters::dictsort(const Args& args, const KeywordValues& kwargs, const Scope&) {
    static const std::string parameters[] = {"case_sensitive", "by", "reverse"};
    static const ArgumentDefaults defaults{
        {"case_sensitive", Value(false)}, {"by", Value("key")}, {"reverse", Value(false)}};
    if (args.empty() || !args.front().isObject()) {
        return Value(std::vector<Value>());
    }
    const BoundArguments bound = bindAfterValue(args, kwargs, parameters, defaults);
    const bool caseSensitive = bound.at(0).isTruthy();
    // Sorting is by value only when by is exactly "value"; any other setting sorts by key.
    const bool byValue = bound.at(1).isString() && bound.at(1).asString() == "value";
    const bool descending = bound.at(2).isTruthy();
    std::vector<Value> pairs = PropertyMembers::items(args.front().asObject());
    // What each pair sorts by, made once rather than at each of its comparisons: an int key, or
    // the text of its key or value, case-folded unless case counts.
    std::vector<Value> sortKeys;
    sortKeys.reserve(pairs.size());
    for (const Value& pair : pairs) {
        // Each pair is a two-element array of key and value. Int keys stay ints. Other keys are
        // read as text, and values are sorted by their printed description.
        const Value& part = pair.asArray()[byValue ? 1 : 0];
        if (!byValue && part.isInt()) {
            sortKeys.push_back(part);
        } else {
            std::string text = byValue ? part.description() : part.asString();
            sortKeys.emplace_back(caseSensitive ? std::move(text) : unicode::caseFolded(text));
        }
    }
    std::vector<std::size_t> positions(pairs.size());
    std::iota(positions.begin(), positions.end(), 0);
    std::stable_sort(positions.begin(), positions.end(), [&](std::size_t a, std::size_t b) {
        const Value& left = sortKeys[a];
        const Value& right = sortKeys[b];
        int order;
        // Int keys come before text keys. Two ints, or two texts, are ordered by compare.
        if (left.isInt() != right.isInt()) {
            order = left.isInt() ? -1 : 1;
        } else {
            order = left.compare(right);
        }
        // Descending flips the comparison instead of reversing the result, so pairs with equal
        // keys keep their input order either way.
        return descending ? order > 0 : order < 0;
    });
    std::vector<Value> sorted;
    sorted.reserve(pairs.size());
    for (const std::size_t p : positions) {
        sorted.push_back(std::move(pairs[p]));
    }
    return Value(std::move(sorted));
}

Value Filters::groupby(const Args& args, const KeywordValues& kwargs, const Scope&) {
    static const std::string parameters[] = {"attribute", "default", "case_sensitive"};
    static const ArgumentDefaults defaults{{"default", Value()},
                                           {"case_sensitive", Value(false)}};
    if (args.empty() || !args.front().isArray()) {
        return Value(std::vector<Value>());
    }
    const BoundArguments bound = bindAfterValue(args, kwargs, parameters, defaults);
    if (!bound.at(0).isString()) {
        throw TemplateError::runtime("groupby filter requires attribute parameter");
    }
    const std::string& attribute = bound.at(0).asString();
    const bool caseSensitive = bound.at(2).isTruthy();
    // display is what the group shows as its grouper, with the default standing in when the
    // attribute is undefined; normalised is what the records sort and group by.
    struct Record {
        Value element;
        Value display;
        Value normalised;
    };
    std::vector<Record> records;
    for (const Value& element : args.front().asArray()) {
        Value display = PropertyMembers::evaluate(element, attribute);
        if (display.isUndefined()) {
            display = bound.at(1);
        }
        Value normalised = display.isString() && !caseSensitive
                               ? Value(unicode::lowercased(display.asString()))
                               : display;
        records.push_back({element, std::move(display), std::move(normalised)});
    }
    // Values that cannot be compared to each other fall back to comparing their printed
    // descriptions, so mixed kinds still get an order.
    const auto order = [](const Value& a, const Value& b) {
        if (a.isString() && b.isString()) {
            return a.compare(b);  // by the canonical forms the values keep
        }
        try {
            return a.compare(b);
        } catch (const TemplateError&) {
            return unicode::compare(a.description(), b.description());
        }
    };
    std::stable_sort(records.begin(), records.end(), [&](const Record& a, const Record& b) {
        return order(a.normalised, b.normalised) < 0;
    });
    std::vector<Value> groups;
    std::size_t start = 0;
    // Sorting puts equivalent normalised values next to each other, and each run of them becomes
    // one group. The grouper is the display of the run's first record. Case-insensitive input "A",
    // "a", "b" gives the groups "A" (two members) and "b".
    while (start < records.size()) {
        std::size_t end = start + 1;
        while (end < records.size() &&
               records[start].normalised.isEquivalent(records[end].normalised)) {
            ++end;
        }
        std::vector<Value> members;
        for (std::size_t i = start; i < end; ++i) {
            members.push_back(records[i].element);
        }
        Value::Object group;
        group[ObjectKey("grouper")] = records[start].display;
        group[ObjectKey("list")] = Value(std::move(members));
        groups.emplace_back(std::move(group));
        start = end;
    }
    return Value(std::move(groups));
}

Value Filters::unique(const Args& args, const KeywordValues& kwargs, const Scope&) {
    static const std::string parameters[] = {"case_sensitive", "attribute"};
    static const ArgumentDefaults defaults{{"case_sensitive", Value(false)},
                                           {"attribute", Value()}};
    if (args.empty() || !args.front().isArray()) {
        return Value(std::vector<Value>());
    }
    const BoundArguments bound = bindAfterValue(args, kwargs, parameters, defaults);
    const bool caseSensitive = bound.at(0).isTruthy();
    // The first element of each key is kept, in input order. Case-insensitive ["A", "a", "B"]
    // gives ["A", "B"].
    std::unordered_set<Value> seen;
    std::vector<Value> out;
    for (const Value& element : args.front().asArray()) {
        Value key = bound.at(1).isNull() ? element : resolveAttributeValue(element, bound.at(1));
        if (key.isString() && !caseSensitive) {
            key = Value(unicode::lowercased(key.asString()));
        }
        if (seen.insert(std::move(key)).second) {
            out.push_back(element);
        }
    }
    return Value(std::move(out));
}

}  // namespace templates
