// Construction, structural equality and structural hashing of Expression, Statement and Node.
#include <algorithm>
#include <array>
#include <bit>
#include <functional>

#include "Operators.h"
#include "orderedcollections/KeyedHash.h"
#include "templates/Environment.h"
#include "templates/Expression.h"
#include "templates/Node.h"
#include "templates/Statement.h"
#include "templates/Unicode.h"

namespace templates {

namespace {

std::uint64_t ownScopeHash(std::string_view name) {
    return unicode::isAscii(name) ? scopeNameHash(name) : 0;
}

// --- Equality helpers ------------------------------------------------------------------------

bool textEqual(const std::string& a, const std::string& b) {
    return unicode::canonicallyEquivalent(a, b);
}

template <class T, class Equal>
bool listsEqual(const SharedArray<T>& a, const SharedArray<T>& b, Equal equal) {
    // Storage shared by both lists means the same elements, so the element walk is skipped.
    if (a.sharesStorageWith(b)) {
        return true;
    }
    // The element walk needs equal sizes, so a size mismatch is settled here before any element is
    // compared.
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!equal(a[i], b[i])) {
            return false;
        }
    }
    return true;
}

// Expressions are compared structurally with operator==, while the NameList overload below
// compares names with textEqual, so names that are canonically equivalent but differ in bytes
// still match.
bool listsEqual(const ExpressionList& a, const ExpressionList& b) {
    return listsEqual(a, b, std::equal_to<Expression>());
}

bool listsEqual(const NameList& a, const NameList& b) {
    return listsEqual(a, b, textEqual);
}

// Two empty optionals are equal and an empty one never equals a full one; only when both are full
// does the payload's == decide.
template <class T>
bool optionalsEqual(const std::optional<T>& a, const std::optional<T>& b) {
    if (a.has_value() != b.has_value()) {
        return false;
    }
    // Presence already matches here, so an empty a means both are empty.
    return !a || *a == *b;
}

// Ordered maps compare their key lists in order first, then their value lists.
template <class Map, class KeyEqual>
bool orderedMapsEqual(const Map& a, const Map& b, KeyEqual keyEqual) {
    // The same map object is trivially equal to itself, which skips both loops.
    if (&a == &b) {
        return true;
    }
    if (a.size() != b.size()) {
        return false;
    }
    const auto& aKeys = a.keys();
    const auto& bKeys = b.keys();
    // Keys are matched by position, so maps holding the same entries in a different order compare
    // unequal; feedOrderedMap hashes in that same order to match.
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!keyEqual(aKeys[i], bKeys[i])) {
            return false;
        }
    }
    const auto aValues = a.values();
    const auto bValues = b.values();
    // Values are only compared once every key has matched, and again position by position.
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!(aValues[i] == bValues[i])) {
            return false;
        }
    }
    return true;
}

// Unlike the ordered maps, keyword arguments compare regardless of order: each name of a is looked
// up in b through b's own find, so keys match as b's lookup decides rather than through textEqual.
bool keywordsEqual(const KeywordArguments& a, const KeywordArguments& b) {
    if (&a == &b) {
        return true;
    }
    if (a.size() != b.size()) {
        return false;
    }
    // With equal sizes, finding every entry of a in b with an equal value means the two hold the
    // same entries, provided keys are unique in each.
    for (const auto& [name, value] : a) {
        const auto other = b.find(name);
        if (other == b.end() || !(other->second == value)) {
            return false;
        }
    }
    return true;
}

// --- Hashing helpers -------------------------------------------------------------------------

void feedText(Hasher& hasher, const std::string& text) {
    unicode::combineText(hasher, text);
}

// One byte, 1 or 0, so a flag cannot blur into the word fed after it.
void feedBool(Hasher& hasher, bool value) {
    hasher.combineByte(value ? 1 : 0);
}

void feedDouble(Hasher& hasher, double value) {
    // Both zeros are equal, so both feed the bits of +0.0.
    hasher.combineWord(value == 0.0 ? 0 : std::bit_cast<std::uint64_t>(value));
}

template <class T>
void feedOptional(Hasher& hasher, const std::optional<T>& value) {
    // Presence goes in before the value, so an absent optional and a present one never feed the
    // same stream.
    feedBool(hasher, value.has_value());
    if (value) {
        value->hashInto(hasher);
    }
}

void feedList(Hasher& hasher, const ExpressionList& list) {
    // The count marks where the list ends, so lists fed one after another, such as a call's args
    // followed by its keywords, cannot trade elements and still feed the same stream.
    hasher.combineWord(list.size());
    for (const Expression& e : list) {
        e.hashInto(hasher);
    }
}

void feedList(Hasher& hasher, const NameList& list) {
    hasher.combineWord(list.size());
    for (const std::string& name : list) {
        feedText(hasher, name);
    }
}

// Same shape as the generic feedOptional, for lists that have no hashInto of their own, such as a
// call statement's callerArgs.
void feedOptional(Hasher& hasher, const std::optional<ExpressionList>& list) {
    feedBool(hasher, list.has_value());
    if (list) {
        feedList(hasher, *list);
    }
}

// The two feedKey overloads let feedOrderedMap serve both object entries keyed by ObjectKey and
// macro defaults keyed by plain strings.
void feedKey(Hasher& hasher, const ObjectKey& key) {
    key.hashInto(hasher);
}

void feedKey(Hasher& hasher, const std::string& key) {
    feedText(hasher, key);
}

template <class Map>
void feedOrderedMap(Hasher& hasher, const Map& map) {
    // Entries go in iteration order, matching the positional comparison in orderedMapsEqual, and
    // the count comes first for the same reason as in feedList.
    hasher.combineWord(map.size());
    for (const auto& [key, value] : map) {
        feedKey(hasher, key);
        value.hashInto(hasher);
    }
}

// Each entry is hashed on its own copy of the hasher and the results are combined by exclusive
// or, so the feed does not depend on the map's iteration order.
void feedKeywords(Hasher& hasher, const KeywordArguments& keywords) {
    // With no keywords the fed word is 0.
    std::uint64_t combined = 0;
    for (const auto& [name, value] : keywords) {
        // Each copy starts from the hasher's current state, so every entry is mixed with the same
        // prefix before the exclusive or.
        Hasher entry = hasher;
        feedText(entry, name);
        value.hashInto(entry);
        combined ^= entry.finalize();
    }
    hasher.combineWord(combined);
}

// --- Depth -----------------------------------------------------------------------------------

std::size_t deepest(const ExpressionList& list) {
    // An empty list yields 0, so an empty array or tuple gets depth 1.
    std::size_t depth = 0;
    for (const Expression& e : list) {
        depth = std::max(depth, e.depth());
    }
    return depth;
}

std::size_t deepest(const std::optional<Expression>& e) {
    // An absent part adds no depth.
    return e ? e->depth() : 0;
}

std::size_t deepest(const KeywordArguments& keywords) {
    std::size_t depth = 0;
    for (const auto& entry : keywords) {
        depth = std::max(depth, entry.second.depth());
    }
    return depth;
}

// Indexed by the numeric value of UnaryOp: rawValue reads it by casting the op, and unaryOp casts
// the found index back, so its order must stay aligned with the enum, as allUnaryOps lists it.
constexpr std::array<std::string_view, 4> unaryRawValues = {"not", "-", "+", "*"};

}  // namespace

// --- Expression ------------------------------------------------------------------------------

Expression Expression::make(Payload payload, std::size_t depth, bool onlyReads) {
    // Depth and onlyReads are worked out by each factory and stored next to the payload in one
    // shared immutable box, so reading them later never walks the tree.
    return Expression(std::make_shared<const Box>(Box{std::move(payload), depth, onlyReads}));
}

namespace {

// An empty list counts as only reading.
bool allOnlyRead(const ExpressionList& list) {
    return std::all_of(list.begin(), list.end(), [](const Expression& e) { return e.onlyReads(); });
}

bool allOnlyRead(const std::optional<Expression>& e) {
    // An absent part counts as only reading.
    return !e || e->onlyReads();
}

}  // namespace

Expression Expression::string(std::string value) {
    // Every literal is a leaf of depth 1 that only reads.
    return make(String{std::move(value)}, 1, true);
}
Expression Expression::number(double value) {
    return make(Number{value}, 1, true);
}
Expression Expression::integer(std::int64_t value) {
    return make(Integer{value}, 1, true);
}
Expression Expression::boolean(bool value) {
    return make(Boolean{value}, 1, true);
}
Expression Expression::null() {
    // Payload-free, so every null may share one box.
    static const Expression shared = make(Null{}, 1, true);
    return shared;
}
Expression Expression::array(ExpressionList items) {
    // Depth is one more than the deepest item: for [1, [2]] the inner array has depth 2, so the
    // outer one has depth 3.
    const std::size_t depth = 1 + deepest(items);
    const bool onlyReads = allOnlyRead(items);
    return make(Array{std::move(items)}, depth, onlyReads);
}
Expression Expression::tuple(ExpressionList items) {
    const std::size_t depth = 1 + deepest(items);
    const bool onlyReads = allOnlyRead(items);
    return make(Tuple{std::move(items)}, depth, onlyReads);
}
Expression Expression::object(ObjectEntries entries) {
    // Only the values count toward depth and onlyReads; keys do not.
    std::size_t depth = 0;
    bool onlyReads = true;
    for (const Expression& value : entries.values()) {
        depth = std::max(depth, value.depth());
        onlyReads = onlyReads && value.onlyReads();
    }
    return make(Object{std::move(entries)}, 1 + depth, onlyReads);
}
Expression Expression::identifier(std::string name) {
    // The name's hash is computed once here and kept in the payload; a non-ASCII name stores 0.
    const std::uint64_t bit = ownScopeHash(name);
    return make(Identifier{std::move(name), bit}, 1, true);
}
Expression Expression::unary(UnaryOp op, Expression operand) {
    const std::size_t depth = 1 + operand.depth();
    const bool onlyReads = operand.onlyReads();
    return make(Unary{op, std::move(operand)}, depth, onlyReads);
}
Expression Expression::binary(BinaryOp op, Expression left, Expression right) {
    // For a left side of depth 1 and a right side of depth 3 the binary gets depth 4.
    const std::size_t depth = 1 + std::max(left.depth(), right.depth());
    const bool onlyReads = left.onlyReads() && right.onlyReads();
    return make(Binary{op, std::move(left), std::move(right)}, depth, onlyReads);
}
Expression Expression::ternary(Expression value, Expression test,
                               std::optional<Expression> alternate) {
    const std::size_t depth = 1 + std::max({value.depth(), test.depth(), deepest(alternate)});
    const bool onlyReads = value.onlyReads() && test.onlyReads() && allOnlyRead(alternate);
    return make(Ternary{std::move(value), std::move(test), std::move(alternate)}, depth, onlyReads);
}
Expression Expression::call(Expression callee, ExpressionList args, KeywordArguments kwargs) {
    // A call is always marked as not only reading, whatever its callee and arguments are; filter
    // and test below do the same.
    const std::size_t depth = 1 + std::max({callee.depth(), deepest(args), deepest(kwargs)});
    return make(Call{std::move(callee), std::move(args), std::move(kwargs)}, depth, false);
}
Expression Expression::member(Expression object, Expression key, bool computed) {
    const std::size_t depth = 1 + std::max(object.depth(), key.depth());
    const bool onlyReads = object.onlyReads() && key.onlyReads();
    return make(Member{std::move(object), std::move(key), computed}, depth, onlyReads);
}
Expression Expression::slice(Expression object, std::optional<Expression> start,
                             std::optional<Expression> stop, std::optional<Expression> step) {
    const std::size_t depth =
        1 + std::max({object.depth(), deepest(start), deepest(stop), deepest(step)});
    const bool onlyReads =
        object.onlyReads() && allOnlyRead(start) && allOnlyRead(stop) && allOnlyRead(step);
    return make(Slice{std::move(object), std::move(start), std::move(stop), std::move(step)}, depth,
                onlyReads);
}
Expression Expression::filter(Expression operand, std::string name, ExpressionList args,
                              KeywordArguments kwargs) {
    const std::size_t depth = 1 + std::max({operand.depth(), deepest(args), deepest(kwargs)});
    const std::uint64_t bit = ownScopeHash(name);
    return make(
        Filter{std::move(operand), std::move(name), std::move(args), std::move(kwargs), bit}, depth,
        false);
}
Expression Expression::test(Expression operand, std::string name, ExpressionList args,
                            bool negated) {
    const std::size_t depth = 1 + std::max(operand.depth(), deepest(args));
    const std::uint64_t bit = ownScopeHash(name);
    // Zero means the name is not in kindTestNames; otherwise it is the matching index plus one, so
    // a match at index 2 gives 3. The loop does not stop, so the last match wins.
    std::uint8_t kindTest = 0;
    for (std::size_t i = 0; i < std::size(kindTestNames); ++i) {
        if (kindTestNames[i] == name) {
            kindTest = static_cast<std::uint8_t>(i + 1);
        }
    }
    return make(Test{std::move(operand), std::move(name), std::move(args), negated, bit, kindTest},
                depth, false);
}

// Kinds are compared first, so each case below may assume both sides hold the same payload type.
bool operator==(const Expression& a, const Expression& b) {
    using K = Expression::Kind;
    if (a.kind() != b.kind()) {
        return false;
    }
    switch (a.kind()) {
        case K::string:
            return textEqual(a.as<Expression::String>().value, b.as<Expression::String>().value);
        case K::number:
            // Plain double comparison, so +0.0 equals -0.0, which feedDouble hashes alike, and a
            // NaN never equals itself.
            return a.as<Expression::Number>().value == b.as<Expression::Number>().value;
        case K::integer:
            return a.as<Expression::Integer>().value == b.as<Expression::Integer>().value;
        case K::boolean:
            return a.as<Expression::Boolean>().value == b.as<Expression::Boolean>().value;
        case K::null:
            return true;
        case K::array:
            return listsEqual(a.as<Expression::Array>().items, b.as<Expression::Array>().items);
        case K::tuple:
            return listsEqual(a.as<Expression::Tuple>().items, b.as<Expression::Tuple>().items);
        case K::object:
            // Object entries are compared by key position, with ObjectKey's own equality on the
            // keys.
            return orderedMapsEqual(a.as<Expression::Object>().entries,
                                    b.as<Expression::Object>().entries, std::equal_to<ObjectKey>());
        case K::identifier:
            return textEqual(a.as<Expression::Identifier>().name,
                             b.as<Expression::Identifier>().name);
        case K::unary: {
            const auto& x = a.as<Expression::Unary>();
            const auto& y = b.as<Expression::Unary>();
            return x.op == y.op && x.operand == y.operand;
        }
        case K::binary: {
            const auto& x = a.as<Expression::Binary>();
            const auto& y = b.as<Expression::Binary>();
            return x.op == y.op && x.left == y.left && x.right == y.right;
        }
        case K::ternary: {
            const auto& x = a.as<Expression::Ternary>();
            const auto& y = b.as<Expression::Ternary>();
            return x.value == y.value && x.test == y.test &&
                   optionalsEqual(x.alternate, y.alternate);
        }
        case K::call: {
            const auto& x = a.as<Expression::Call>();
            const auto& y = b.as<Expression::Call>();
            return x.callee == y.callee && listsEqual(x.args, y.args) &&
                   keywordsEqual(x.kwargs, y.kwargs);
        }
        case K::member: {
            const auto& x = a.as<Expression::Member>();
            const auto& y = b.as<Expression::Member>();
            return x.object == y.object && x.key == y.key && x.computed == y.computed;
        }
        case K::slice: {
            const auto& x = a.as<Expression::Slice>();
            const auto& y = b.as<Expression::Slice>();
            return x.object == y.object && optionalsEqual(x.start, y.start) &&
                   optionalsEqual(x.stop, y.stop) && optionalsEqual(x.step, y.step);
        }
        case K::filter: {
            const auto& x = a.as<Expression::Filter>();
            const auto& y = b.as<Expression::Filter>();
            return x.operand == y.operand && textEqual(x.name, y.name) &&
                   listsEqual(x.args, y.args) && keywordsEqual(x.kwargs, y.kwargs);
        }
        case K::test: {
            const auto& x = a.as<Expression::Test>();
            const auto& y = b.as<Expression::Test>();
            return x.operand == y.operand && textEqual(x.name, y.name) &&
                   listsEqual(x.args, y.args) && x.negated == y.negated;
        }
    }
    // Reached only for a kind value outside the listed cases.
    return false;
}

// Anything operator== calls equal must feed the same stream: the kind comes first, and each case
// mirrors the matching equality case.
void Expression::hashInto(Hasher& hasher) const {
    hasher.combineWord(static_cast<std::uint64_t>(kind()));
    switch (kind()) {
        case Kind::string:
            feedText(hasher, as<String>().value);
            break;
        case Kind::number:
            feedDouble(hasher, as<Number>().value);
            break;
        case Kind::integer:
            // A negative integer is fed as its two's-complement bit pattern.
            hasher.combineWord(static_cast<std::uint64_t>(as<Integer>().value));
            break;
        case Kind::boolean:
            feedBool(hasher, as<Boolean>().value);
            break;
        case Kind::null:
            break;
        case Kind::array:
            feedList(hasher, as<Array>().items);
            break;
        case Kind::tuple:
            feedList(hasher, as<Tuple>().items);
            break;
        case Kind::object:
            feedOrderedMap(hasher, as<Object>().entries);
            break;
        case Kind::identifier:
            feedText(hasher, as<Identifier>().name);
            break;
        case Kind::unary: {
            const auto& x = as<Unary>();
            // The operator goes in as its raw text instead of its enum number.
            unicode::combineText(hasher, rawValue(x.op));
            x.operand.hashInto(hasher);
            break;
        }
        case Kind::binary: {
            const auto& x = as<Binary>();
            unicode::combineText(hasher, rawValue(x.op));
            x.left.hashInto(hasher);
            x.right.hashInto(hasher);
            break;
        }
        case Kind::ternary: {
            const auto& x = as<Ternary>();
            x.value.hashInto(hasher);
            x.test.hashInto(hasher);
            feedOptional(hasher, x.alternate);
            break;
        }
        case Kind::call: {
            const auto& x = as<Call>();
            x.callee.hashInto(hasher);
            feedList(hasher, x.args);
            // Keywords are combined without regard to order, because keywordsEqual ignores their
            // order as well.
            feedKeywords(hasher, x.kwargs);
            break;
        }
        case Kind::member: {
            const auto& x = as<Member>();
            x.object.hashInto(hasher);
            x.key.hashInto(hasher);
            feedBool(hasher, x.computed);
            break;
        }
        case Kind::slice: {
            const auto& x = as<Slice>();
            x.object.hashInto(hasher);
            feedOptional(hasher, x.start);
            feedOptional(hasher, x.stop);
            feedOptional(hasher, x.step);
            break;
        }
        case Kind::filter: {
            const auto& x = as<Filter>();
            x.operand.hashInto(hasher);
            feedText(hasher, x.name);
            feedList(hasher, x.args);
            feedKeywords(hasher, x.kwargs);
            break;
        }
        case Kind::test: {
            const auto& x = as<Test>();
            x.operand.hashInto(hasher);
            feedText(hasher, x.name);
            feedList(hasher, x.args);
            feedBool(hasher, x.negated);
            break;
        }
    }
}

std::string_view Expression::rawValue(UnaryOp op) noexcept {
    // The op must be one of the four values the table holds; there is no bounds check.
    return unaryRawValues[static_cast<std::size_t>(op)];
}

std::string_view Expression::rawValue(BinaryOp op) noexcept {
    // Indexes binaryOperators by the op's numeric value, so it relies on row i holding op i,
    // whereas binaryOp below reads row.op directly.
    return binaryOperators[static_cast<std::size_t>(op)].text;
}

std::optional<Expression::UnaryOp> Expression::unaryOp(std::string_view raw) noexcept {
    // A linear search over the four texts; text that matches none gives nullopt.
    for (std::size_t i = 0; i < unaryRawValues.size(); ++i) {
        if (unaryRawValues[i] == raw) {
            return static_cast<UnaryOp>(i);
        }
    }
    return std::nullopt;
}

std::optional<Expression::BinaryOp> Expression::binaryOp(std::string_view raw) noexcept {
    // The first row whose text matches wins; unknown text gives nullopt.
    for (const BinaryOperator& row : binaryOperators) {
        if (row.text == raw) {
            return row.op;
        }
    }
    return std::nullopt;
}

const std::vector<Expression::UnaryOp>& Expression::allUnaryOps() {
    // Listed in the same order as unaryRawValues.
    static const std::vector<UnaryOp> all = {UnaryOp::not_, UnaryOp::minus, UnaryOp::plus,
                                             UnaryOp::splat};
    return all;
}

const std::vector<Expression::BinaryOp>& Expression::allBinaryOps() {
    // Built once, on the first call, in the table's row order.
    static const std::vector<BinaryOp> all = [] {
        std::vector<BinaryOp> ops;
        for (const BinaryOperator& row : binaryOperators) {
            ops.push_back(row.op);
        }
        return ops;
    }();
    return all;
}

// --- Statement -------------------------------------------------------------------------------

Statement::LoopVar::LoopVar(Payload payload) : payload_(std::move(payload)) {
    // One hash per bound name: a single name gives one hash, a destructuring list gives one per
    // name, in order.
    std::vector<std::uint64_t> hashes;
    if (kind() == Kind::single) {
        hashes.push_back(ownScopeHash(name()));
    } else {
        for (const std::string& each : names()) {
            hashes.push_back(ownScopeHash(each));
        }
    }
    // Hashes are kept only when none is 0, meaning every name is ASCII: "for k, v" keeps two
    // hashes, while a loop over one non-ASCII name keeps none and leaves nameHashes_ as it was
    // default-constructed.
    if (std::find(hashes.begin(), hashes.end(), 0) == hashes.end()) {
        nameHashes_ = std::move(hashes);
    }
}

bool operator==(const Statement::LoopVar& a, const Statement::LoopVar& b) {
    if (a.kind() != b.kind()) {
        return false;
    }
    // Destructured names are compared in order, so (a, b) and (b, a) differ.
    return a.kind() == Statement::LoopVar::Kind::single ? textEqual(a.name(), b.name())
                                                        : listsEqual(a.names(), b.names());
}

void Statement::LoopVar::hashInto(Hasher& hasher) const {
    // The kind goes in first, so a single name and a one-name list feed different streams.
    hasher.combineWord(static_cast<std::uint64_t>(kind()));
    if (kind() == Kind::single) {
        feedText(hasher, name());
    } else {
        feedList(hasher, names());
    }
}

std::shared_ptr<const Statement::Macro::CallLayout> Statement::Macro::CallLayout::of(
    const Macro& macro) {
    // The layout lists every name a call can bind: defaults first, then each parameter not already
    // among them, and for each parameter it records where its value goes.
    const auto canonical = &Environment::Variables::canonicalName;
    // Canonical forms, so equal bytes are equal names. The defaults' names are unique already.
    auto layout = std::make_shared<CallLayout>();
    layout->canonicalName = canonical(macro.name);
    layout->nameHash = scopeNameHash(layout->canonicalName);
    std::vector<std::string>& names = layout->names;
    names.reserve(macro.defaults.size() + macro.parameters.size());
    // Where each name stands among them, in a table of positions with at least twice as many
    // slots as names, found by the name's hash: a macro may have very many parameters, and
    // comparing each with every name before it would take their count squared.
    // (CompileBudget::takeMacroLayout counts the table and the layout.)
    constexpr std::uint32_t none = UINT32_MAX;
    // A power of two at least twice the reserved name count plus one, so the hash can be masked
    // into a slot: room for 3 names gives bit_ceil(7) = 8 slots. Names never exceed the reserved
    // count, so an empty slot always remains and probing ends.
    std::vector<std::uint32_t> table(std::bit_ceil(2 * names.capacity() + 1), none);
    const std::size_t mask = table.size() - 1;
    auto positionOf = [&](const std::string& name) -> std::uint32_t& {
        // Linear probing: the search steps forward one slot at a time, wrapping through the mask,
        // until it reaches an empty slot or one whose position already holds this name, and
        // returns that slot by reference so the caller can fill it.
        for (std::size_t slot = ordered::keyedHash(name) & mask;; slot = (slot + 1) & mask) {
            if (table[slot] == none || names[table[slot]] == name) {
                return table[slot];
            }
        }
    };
    for (const std::string& name : macro.defaults.keys()) {
        names.push_back(canonical(name));
        // The name is pushed before the lookup, so its own slot is still empty and gets the newest
        // index; the none check keeps an earlier position if a canonical form repeats.
        if (std::uint32_t& position = positionOf(names.back()); position == none) {
            position = static_cast<std::uint32_t>(names.size() - 1);
        }
    }
    layout->parameterSlots.reserve(macro.parameters.size());
    for (const std::string& parameter : macro.parameters) {
        std::string name = canonical(parameter);
        std::uint32_t& position = positionOf(name);
        // A parameter already named among the defaults or an earlier parameter reuses that
        // position, flagged with boundBefore and not added again: parameters (a, b, a) with no
        // defaults give names [a, b] and slots [0, 1, 0 | boundBefore].
        if (position != none) {
            layout->parameterSlots.push_back(position | boundBefore);
        } else {
            // A new name takes the next index, and the slot is written before the name is moved
            // into names.
            position = static_cast<std::uint32_t>(names.size());
            layout->parameterSlots.push_back(position);
            names.push_back(std::move(name));
        }
    }
    // hashes runs parallel to names, index by index.
    layout->hashes.reserve(names.size());
    for (const std::string& name : names) {
        layout->hashes.push_back(scopeNameHash(name));
    }
    const auto nameSet = Environment::Variables::nameSetOf(names, layout->hashes);
    layout->nameBits = nameSet.nameBits;
    layout->kindTestNames = nameSet.kindTestNames;
    return layout;
}

Statement::Macro Statement::Macro::make(std::string name, NameList parameters,
                                        MacroDefaults defaults, NodeList body) {
    Macro macro{std::move(name), std::move(parameters), std::move(defaults), std::move(body)};
    // The layout is derived from name, parameters and defaults as they stand now, so it must be
    // built after they are moved in; changing them afterwards would leave it out of step.
    macro.callLayout = CallLayout::of(macro);
    return macro;
}

bool operator==(const Statement::Macro& a, const Statement::Macro& b) {
    // callLayout is left out because it is derived from the other fields; defaults compare as an
    // ordered map with textEqual on their keys.
    return textEqual(a.name, b.name) && listsEqual(a.parameters, b.parameters) &&
           orderedMapsEqual(a.defaults, b.defaults, textEqual) && a.body == b.body;
}

void Statement::Macro::hashInto(Hasher& hasher) const {
    // Mirrors operator== field by field; callLayout is left out here too.
    feedText(hasher, name);
    feedList(hasher, parameters);
    feedOrderedMap(hasher, defaults);
    templates::hashInto(hasher, body);
}

// Kinds are checked first, then each case compares every field of its payload.
bool operator==(const Statement& a, const Statement& b) {
    using K = Statement::Kind;
    if (a.kind() != b.kind()) {
        return false;
    }
    switch (a.kind()) {
        case K::program:
            return a.as<Statement::Program>().body == b.as<Statement::Program>().body;
        case K::set: {
            const auto& x = a.as<Statement::Set>();
            const auto& y = b.as<Statement::Set>();
            return x.target == y.target && optionalsEqual(x.value, y.value) && x.body == y.body;
        }
        case K::if_: {
            const auto& x = a.as<Statement::If>();
            const auto& y = b.as<Statement::If>();
            return x.test == y.test && x.body == y.body && x.alternate == y.alternate;
        }
        case K::for_: {
            const auto& x = a.as<Statement::For>();
            const auto& y = b.as<Statement::For>();
            return x.loopVar == y.loopVar && x.iterable == y.iterable && x.body == y.body &&
                   x.elseBody == y.elseBody && optionalsEqual(x.test, y.test);
        }
        case K::macro:
            return a.as<Statement::Macro>() == b.as<Statement::Macro>();
        case K::break_:
        // These statements carry no fields, so matching kinds are enough.
        case K::continue_:
            return true;
        case K::call: {
            const auto& x = a.as<Statement::Call>();
            const auto& y = b.as<Statement::Call>();
            // The presence check must come first, because listsEqual below dereferences both
            // optionals whenever x has a value.
            if (x.callerArgs.has_value() != y.callerArgs.has_value()) {
                return false;
            }
            return x.callable == y.callable &&
                   (!x.callerArgs || listsEqual(*x.callerArgs, *y.callerArgs)) && x.body == y.body;
        }
        case K::filter: {
            const auto& x = a.as<Statement::Filter>();
            const auto& y = b.as<Statement::Filter>();
            return x.filterExpr == y.filterExpr && x.body == y.body;
        }
        case K::generation:
            return a.as<Statement::Generation>().body == b.as<Statement::Generation>().body;
    }
    return false;
}

void Statement::hashInto(Hasher& hasher) const {
    // The kind goes in first, and each case feeds the same fields operator== compares, in the same
    // order.
    hasher.combineWord(static_cast<std::uint64_t>(kind()));
    switch (kind()) {
        case Kind::program:
            templates::hashInto(hasher, as<Program>().body);
            break;
        case Kind::set: {
            const auto& x = as<Set>();
            x.target.hashInto(hasher);
            feedOptional(hasher, x.value);
            templates::hashInto(hasher, x.body);
            break;
        }
        case Kind::if_: {
            const auto& x = as<If>();
            x.test.hashInto(hasher);
            templates::hashInto(hasher, x.body);
            templates::hashInto(hasher, x.alternate);
            break;
        }
        case Kind::for_: {
            const auto& x = as<For>();
            x.loopVar.hashInto(hasher);
            x.iterable.hashInto(hasher);
            templates::hashInto(hasher, x.body);
            templates::hashInto(hasher, x.elseBody);
            feedOptional(hasher, x.test);
            break;
        }
        case Kind::macro:
            as<Macro>().hashInto(hasher);
            break;
        case Kind::break_:
        // No fields to feed beyond the kind.
        case Kind::continue_:
            break;
        case Kind::call: {
            const auto& x = as<Call>();
            x.callable.hashInto(hasher);
            feedOptional(hasher, x.callerArgs);
            templates::hashInto(hasher, x.body);
            break;
        }
        case Kind::filter: {
            const auto& x = as<Filter>();
            x.filterExpr.hashInto(hasher);
            templates::hashInto(hasher, x.body);
            break;
        }
        case Kind::generation:
            templates::hashInto(hasher, as<Generation>().body);
            break;
    }
}

// --- Node ------------------------------------------------------------------------------------

bool operator==(const Node& a, const Node& b) {
    using K = Node::Kind;
    // Text and comments compare under canonical equivalence; expression and statement nodes defer
    // to their own operator==.
    if (a.kind() != b.kind()) {
        return false;
    }
    switch (a.kind()) {
        case K::text:
            return textEqual(a.as<Node::Text>().value, b.as<Node::Text>().value);
        case K::expression:
            return a.as<Expression>() == b.as<Expression>();
        case K::statement:
            return a.as<Statement>() == b.as<Statement>();
        case K::comment:
            return textEqual(a.as<Node::Comment>().value, b.as<Node::Comment>().value);
    }
    // Reached only for a kind value outside the listed cases.
    return false;
}

void Node::hashInto(Hasher& hasher) const {
    // The kind goes in first, so a text node and a comment with the same value hash differently.
    hasher.combineWord(static_cast<std::uint64_t>(kind()));
    switch (kind()) {
        case Kind::text:
            feedText(hasher, as<Text>().value);
            break;
        case Kind::expression:
            as<Expression>().hashInto(hasher);
            break;
        case Kind::statement:
            as<Statement>().hashInto(hasher);
            break;
        case Kind::comment:
            feedText(hasher, as<Comment>().value);
            break;
    }
}

bool operator==(const NodeList& a, const NodeList& b) {
    // Node lists share listsEqual, so two lists backed by the same storage compare equal without
    // looking at any node.
    return listsEqual(a, b, std::equal_to<Node>());
}

void hashInto(Hasher& hasher, const NodeList& nodes) {
    // The count comes first, as in feedList, so bodies fed one after another, such as a for loop's
    // body and its else body, keep their boundaries.
    hasher.combineWord(nodes.size());
    for (const Node& node : nodes) {
        node.hashInto(hasher);
    }
}

}  // namespace templates
