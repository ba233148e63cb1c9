/*
 * Implements the template engine's dynamic value. Strings, arrays, objects and functions live in
 * shared blocks that carry a StorageCharge, so each block's estimated bytes are charged against
 * the rendering that made or adopted it; macros and shared texts are held without one. The
 * in-place append methods grow storage only when one holder owns it, re-measure the charge, and
 * roll the change back if the charge fails. Counted text caches its Unicode canonical form
 * atomically for comparison, containment and hashing. Equality and hashing walk nested arrays and
 * objects with memo tables keyed by storage address, charging each container visited to the render
 * budget.
 */
#include "templates/Value.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <functional>
#include <new>
#include <unordered_set>
#include <variant>

#include "LimitErrors.h"
#include "NumberText.h"
#include "templates/RenderBudget.h"
#include "templates/TemplateError.h"
#include "templates/Unicode.h"

namespace templates {

namespace {

// Gives a container the depth one above its deepest member, so an array whose deepest member
// reports depth 2 gets 3. When that would pass Value::maximumDepth it throws a runtime template
// error before anything is built.
std::uint16_t checkedDepth(std::size_t deepestMember) {
    if (deepestMember + 1 > Value::maximumDepth) {
        throw TemplateError::runtime("Values cannot nest more than " +
                                     std::to_string(Value::maximumDepth) + " levels deep");
    }
    return static_cast<std::uint16_t>(deepestMember + 1);
}

// An empty span gives 0, so an empty container still gets depth 1 from checkedDepth.
std::size_t deepest(std::span<const Value> values) {
    std::size_t depth = 0;
    for (const Value& value : values) {
        depth = std::max(depth, value.depth());
    }
    return depth;
}

// No escaping is done, so a quote inside the text is written as it is; used for strings nested in
// arrays and objects.
void appendQuoted(std::string& out, const std::string& text) {
    out.push_back('\'');
    out.append(text);
    out.push_back('\'');
}

}  // namespace

// The payload and its charge share one make_shared allocation, so code holding only a Payload
// reference can static_cast it back to Counted to reach the charge. That cast is sound only for
// payloads made as Counted blocks, which the constructors below create.
template <class Payload>
struct Value::Counted : Payload {
    explicit Counted(Payload&& payload) : Payload(std::move(payload)) {}
    // Bytes charged for this block: taken once the payload is built, and resized when the payload
    // grows or is adopted.
    StorageCharge charge;
};

namespace {

// A text's canonical form, counted against the rendering that made it.
struct CanonicalForm {
    // The normalized text, kept only when it differs from the original.
    std::string text;
    // Charges the form's own bytes, so the cache is paid for like the text it belongs to.
    StorageCharge charge;
};

// Stands for a text that is its own canonical form (ASCII, mostly).
const CanonicalForm sameText;

}  // namespace

// Text storage keeps its canonical form once an operation made it. Values are shared between
// threads, so the form is published once, atomically; the text changes only in the hands of its
// only holder (appendTextInPlace), who then drops the form.
template <>
struct Value::Counted<std::string> : std::string {
    explicit Counted(std::string&& payload) : std::string(std::move(payload)) {}
    // Copying is deleted: a copy would share the canonical pointer, and both destructors would
    // delete it.
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    // Frees any cached form along with the block.
    ~Counted() { dropCanonical(); }

    // Detaches the cached form and frees it unless it is the static sameText marker; a null
    // pointer passed to delete does nothing. The next canonicalText() call then recomputes from
    // the current text.
    void dropCanonical() noexcept {
        const CanonicalForm* form = canonical.exchange(nullptr, std::memory_order_acquire);
        if (form != &sameText) {
            delete form;
        }
    }

    StorageCharge charge;
    // Null until canonicalText() first runs. It then holds &sameText when the text is already
    // canonical, or else a heap form owned by this block, set by compare-and-swap so concurrent
    // readers agree on one form.
    mutable std::atomic<const CanonicalForm*> canonical{nullptr};
};

namespace {

// The bytes of a block of storage for `Payload`: the payload and its charge, made together with
// their shared pointer's counts. What the payload keeps apart comes on top.
template <class Payload>
constexpr std::size_t blockBytes = sizeof(Payload) + sizeof(StorageCharge) + 2 * sizeof(void*);

// A text's own buffer, once it outgrew the room inside the string.
std::size_t bufferBytes(const std::string& text) {
    // Detects short-string storage by checking whether data() lies inside the string object's own
    // bytes; std::less gives a total order even for unrelated pointers. Inline text costs nothing
    // extra, while heap text costs its capacity plus the terminating byte, so a capacity of 40
    // counts 41.
    const auto* self = reinterpret_cast<const char*>(&text);
    const bool inside = std::less_equal<const char*>()(self, text.data()) &&
                        std::less<const char*>()(text.data(), self + sizeof(std::string));
    return inside ? 0 : text.capacity() + 1;
}

std::size_t storageBytes(const std::string& text) {
    return blockBytes<std::string> + bufferBytes(text);
}

// Counted by capacity, since reserved room is allocated too. Members' own blocks are charged by
// those members, so only the Value slots are counted here.
std::size_t storageBytes(const std::vector<Value>& items) {
    return blockBytes<std::vector<Value>> + items.capacity() * sizeof(Value);
}

std::size_t storageBytes(const Value::Object& object) {
    // Each entry has a key, a value and about two slots of the key table; a key text outside the
    // key comes on top.
    std::size_t bytes =
        blockBytes<Value::Object> + object.size() * (sizeof(ObjectKey) + sizeof(Value) + 16);
    // Only string keys can own a heap buffer; integer keys add nothing beyond the per-entry
    // estimate.
    for (const ObjectKey& key : object.keys()) {
        if (key.isString()) {
            bytes += bufferBytes(key.asString());
        }
    }
    return bytes;
}

std::size_t storageBytes(const BuiltinFunction&) {
    // The target may live apart when it does not fit inside; bound methods and loop helpers
    // hold a value or two.
    return blockBytes<BuiltinFunction> + 64;
}

}  // namespace

// The block is built and charged before it goes into the union member. depth_ carries only
// countedBit, since text has no members; that bit marks the block as Counted for canonicalText()
// and appendTextInPlace().
Value::Value(std::string s) : kind_(Kind::string) {
    auto block = std::make_shared<Counted<std::string>>(std::move(s));
    block->charge.take(storageBytes(*block));
    new (&string_) StringStorage(std::move(block));
    depth_ = countedBit;
}

// Takes an existing Array as it is: no block or charge is made and countedBit stays clear, so
// appendItemsInPlace() declines to grow it.
Value::Value(Array items) : kind_(Kind::array) {
    const std::uint16_t depth = checkedDepth(deepest(std::span(items.begin(), items.end())));
    new (&array_) Array(std::move(items));
    depth_ = depth;
}

// An empty vector gets a default Array with no block or charge, while a non-empty one moves into a
// counted block. For example, members of depths 0 and 2 give depth 3, which is OR'ed with
// countedBit when a block was made.
Value::Value(std::vector<Value> items) : kind_(Kind::array) {
    const std::uint16_t depth = checkedDepth(deepest(items));
    if (items.empty()) {
        new (&array_) Array();
    } else {
        auto block = std::make_shared<Counted<std::vector<Value>>>(std::move(items));
        block->charge.take(storageBytes(*block));
        new (&array_) Array(std::shared_ptr<const std::vector<Value>>(std::move(block)));
        depth_ = countedBit;
    }
    depth_ |= depth;
}

// Appends only to a counted string whose use count is one, so no other holder sees the change;
// otherwise it returns false and leaves the value untouched. The const_cast is needed because the
// shared storage points to const.
bool Value::appendTextInPlace(std::string_view text) {
    if (kind_ != Kind::string || !isCounted() || string_.use_count() != 1) {
        return false;
    }
    auto& block = static_cast<Counted<std::string>&>(const_cast<std::string&>(*string_));
    const std::size_t size = block.size();
    block.append(text);
    // If re-charging the grown text throws, the text is cut back to its old size before
    // rethrowing, so text and charge stay matched.
    try {
        block.charge.resize(storageBytes(block));
    } catch (...) {
        block.resize(size);
        throw;
    }
    // The cached form described the old text.
    block.dropCanonical();
    return true;
}

// Returns a view into the text, the cached form or scratch, so it is valid only while this value
// and scratch live. Text without a counted block (sharedText) has no cache, so non-ASCII text is
// normalized into scratch on every call.
std::string_view Value::canonicalText(std::string& scratch) const {
    const std::string& text = asString();
    if (!isCounted()) {
        if (unicode::isAscii(text)) {
            // ASCII is its own canonical form; the bytes scanned are charged as a read.
            RenderBudget::countRead(text.size());
            return text;
        }
        scratch = unicode::normalized(text);
        return scratch;
    }
    const auto& block = static_cast<const Counted<std::string>&>(text);
    // Acquire pairs with the publishing compare-and-swap, so any form seen here is fully built.
    const CanonicalForm* form = block.canonical.load(std::memory_order_acquire);
    if (form == nullptr) {
        std::unique_ptr<CanonicalForm> made;
        if (unicode::isAscii(text)) {
            RenderBudget::countRead(text.size());
            form = &sameText;
        } else {
            std::string normal = unicode::normalized(text);
            // sameText marks both ASCII text and text that normalization left unchanged, so
            // neither gets a second copy.
            if (normal == text) {
                form = &sameText;
            } else {
                made = std::make_unique<CanonicalForm>();
                made->text = std::move(normal);
                made->charge.take(blockBytes<CanonicalForm> + bufferBytes(made->text));
                form = made.get();
            }
        }
        const CanonicalForm* expected = nullptr;
        // Publishes only over null. If another thread published first, its form is used and this
        // thread's unique_ptr frees the one made here.
        if (block.canonical.compare_exchange_strong(expected, form, std::memory_order_acq_rel)) {
            made.release();
        } else {
            form = expected;  // another thread was first; `made` goes
        }
    }
    return form == &sameText ? std::string_view(text) : std::string_view(form->text);
}

// A byte-level verdict can answer without normalizing. Only when it gives none are both sides
// brought to canonical form, this side through its cache.
bool Value::isEquivalentText(std::string_view other) const {
    const std::string& text = asString();
    if (const std::optional<bool> verdict = unicode::equivalenceByBytes(text, other)) {
        return *verdict;
    }
    std::string scratch;
    return canonicalText(scratch) == unicode::normalized(other);
}

// An empty needle is found in any text. An ASCII needle is searched as it is; any other needle is
// normalized first, so canonically equivalent spellings match.
bool Value::containsText(std::string_view needle) const {
    if (needle.empty()) {
        return true;
    }
    std::string scratch;
    const std::string_view text = canonicalText(scratch);
    if (unicode::isAscii(needle)) {
        return unicode::containsCanonical(text, needle);
    }
    return unicode::containsCanonical(text, unicode::normalized(needle));
}

// Grows in place only when the array has a counted block and soleStorage() yields its storage;
// otherwise it returns false. The depth check runs before anything moves, so an overly deep item
// throws with the array intact. For example, an array of depth 1 taking an item of depth 2 becomes
// depth 3.
bool Value::appendItemsInPlace(std::span<const Value> items) {
    const std::vector<Value>* storage =
        kind_ == Kind::array && isCounted() ? array_.soleStorage() : nullptr;
    if (storage == nullptr) {
        return false;
    }
    const auto depth = static_cast<std::uint16_t>(
        std::max<std::size_t>(this->depth(), checkedDepth(deepest(items))));
    auto& block =
        static_cast<Counted<std::vector<Value>>&>(const_cast<std::vector<Value>&>(*storage));
    const std::size_t size = block.size();
    block.insert(block.end(), items.begin(), items.end());
    // On a failed re-charge the appended items are erased again before rethrowing.
    try {
        block.charge.resize(storageBytes(block));
    } catch (...) {
        block.erase(block.begin() + static_cast<std::ptrdiff_t>(size), block.end());
        throw;
    }
    // countedBit is set again because depth_ is overwritten whole.
    depth_ = depth | countedBit;
    return true;
}

// Gives containers built elsewhere the same depth limit and error.
std::uint16_t Value::depthAbove(std::size_t deepestMember) {
    return checkedDepth(deepestMember);
}

// Only values add depth; keys are texts or integers.
std::uint16_t Value::objectDepth(const Object& object) {
    return checkedDepth(deepest(object.values()));
}

// Objects always get a counted, charged block, even when empty; depth_ holds the depth alone.
Value::Value(Object entries) : kind_(Kind::object) {
    const std::uint16_t depth = objectDepth(entries);
    // Not a const object: changeUniqueObject() and changeObjectHeldWith() may change it in place.
    auto block = std::make_shared<Counted<Object>>(std::move(entries));
    block->charge.take(storageBytes(*block));
    new (&object_) ObjectStorage(std::move(block));
    depth_ = depth;
}

// Re-measures an object's block after an in-place change so its charge follows the new size.
void Value::recountObject() {
    auto& block = static_cast<Counted<Object>&>(const_cast<Object&>(*object_));
    block.charge.resize(storageBytes(block));
}

// Re-measures and moves a block's charge to the current rendering only when countsHere() reports
// it counted elsewhere.
template <class Payload>
void Value::adopt(const Payload& payload) {
    auto& block = static_cast<Counted<Payload>&>(const_cast<Payload&>(payload));
    if (!block.charge.countsHere()) {
        block.charge.resize(storageBytes(block));
    }
}

// Only object and function storage is adopted; other kinds are left as they are.
void Value::adoptStorage() const {
    if (kind_ == Kind::object) {
        adopt(*object_);
    } else if (kind_ == Kind::function) {
        adopt(*function_);
    }
}

// String keys become counted string values, and other keys become integer values.
Value::Value(const ObjectKey& key)
    : Value(key.isString() ? Value(key.asString()) : Value(key.asInt())) {}

// Destroys whichever shared holder the union has active; scalar kinds hold nothing. Resetting
// kind_ and depth_ keeps a second call from destroying the member again.
[[gnu::hot]] void Value::releaseReference() noexcept {
    switch (kind_) {
        case Kind::string:
            string_.~StringStorage();
            break;
        case Kind::array:
            array_.~Array();
            break;
        case Kind::object:
            object_.~ObjectStorage();
            break;
        case Kind::function:
            function_.~FunctionStorage();
            break;
        case Kind::macro:
            macro_.~MacroStorage();
            break;
        default:
            break;
    }
    kind_ = Kind::null;
    depth_ = 0;
}

// Throws the same exception std::get throws for a wrong alternative.
void Value::wrongKind() {
    throw std::bad_variant_access();
}

const BuiltinFunction& Value::asFunction() const {
    if (!isFunction())
        wrongKind();
    return *function_;
}
const Macro& Value::asMacro() const {
    if (!isMacro())
        wrongKind();
    return *macro_;
}

// Wraps text held elsewhere with no block of its own. Nothing is charged and countedBit stays
// clear, so canonicalText() keeps no cache for it and appendTextInPlace() refuses it.
Value Value::sharedText(std::shared_ptr<const std::string> text) {
    Value v;
    new (&v.string_) StringStorage(std::move(text));
    v.kind_ = Kind::string;
    return v;
}

// Functions get a counted, charged block, like objects.
Value Value::function(BuiltinFunction function) {
    Value v;
    // Not a const object: changeFunctionHeldWith() may change it in place.
    auto block = std::make_shared<Counted<BuiltinFunction>>(std::move(function));
    block->charge.take(storageBytes(*block));
    new (&v.function_) FunctionStorage(std::move(block));
    v.kind_ = Kind::function;
    return v;
}

// Macros are held in plain shared storage with no charge.
Value Value::macro(Macro macro) {
    return Value::macro(std::make_shared<const Macro>(std::move(macro)));
}

Value Value::macro(std::shared_ptr<const Macro> macro) {
    Value v;
    new (&v.macro_) MacroStorage(std::move(macro));
    v.kind_ = Kind::macro;
    return v;
}

// Keeps the dictionary's order, with each key as a string key.
Value Value::object(const ordered::OrderedDictionary<std::string, Value>& entries) {
    Object object = Object::withMinimumCapacity(entries.size());
    for (const auto& [key, value] : entries) {
        object.updateValue(ObjectKey(key), value);
    }
    return Value(std::move(object));
}

// Sorts entries by unicode::compare on their keys, so the object's order does not depend on the
// hash map's iteration order; for example, keys b and a come out as a, b. Sorting pointers avoids
// copying the values.
Value Value::object(const std::unordered_map<std::string, Value>& entries) {
    std::vector<const std::pair<const std::string, Value>*> sorted;
    sorted.reserve(entries.size());
    for (const auto& entry : entries) {
        sorted.push_back(&entry);
    }
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
        return unicode::compare(a->first, b->first) < 0;
    });
    Object object = Object::withMinimumCapacity(sorted.size());
    for (const auto* entry : sorted) {
        object.updateValue(ObjectKey(entry->first), entry->second);
    }
    return Value(std::move(object));
}

// Entries go in the order the pairs are written.
Value Value::dictionaryLiteral(std::initializer_list<std::pair<std::string, Value>> pairs) {
    Object object = Object::withMinimumCapacity(pairs.size());
    for (const auto& [key, value] : pairs) {
        object.updateValue(ObjectKey(key), value);
    }
    return Value(std::move(object));
}

// Only integers and strings serve as keys, so a double such as 1.0 gives nullopt rather than key
// 1.
std::optional<ObjectKey> Value::asObjectKey() const {
    if (isInt()) {
        return ObjectKey(int_);
    }
    if (isString()) {
        return ObjectKey(*string_);
    }
    return std::nullopt;
}

// Strings come back unquoted and unbounded; every other kind goes through the bounded writer with
// the default limit.
std::string Value::description() const {
    if (isString()) {
        return *string_;
    }
    std::string out;
    appendDescription(out);
    return out;
}

void Value::appendDescription(std::string& out) const {
    appendDescription(out, RenderLimits{}.maximumTextLength);
}

void Value::appendDescription(std::string& out, std::size_t maximumAdded) const {
    if (kind_ == Kind::string) {
        // The commonest by far, written without the walk below.
        appendText(out, *string_, maximumAdded);
        return;
    }
    // end is where the bound falls in out, clamped so it never passes max_size. For example, with
    // 10 bytes already in out and a limit of 100, end is 110; passing it makes checkTextLength see
    // 101 against a limit of 100.
    const std::size_t end = out.size() + std::min(maximumAdded, out.max_size() - out.size());
    appendBounded(out, end, maximumAdded);
    if (out.size() > end) {
        checkTextLength(maximumAdded + 1, RenderLimits{.maximumTextLength = maximumAdded});
    }
}

// Scalars and a top-level string are written whole, and the bound is left to callers and to the
// checks between members. Strings inside containers are quoted; null and undefined write nothing,
// so [null] reads as [].
void Value::appendBounded(std::string& out, std::size_t end, std::size_t limit) const {
    // Checked after every member: each adds at most one leaf beyond the bound.
    const auto check = [&] {
        if (out.size() > end) {
            checkTextLength(limit + 1, RenderLimits{.maximumTextLength = limit});
        }
    };
    switch (kind_) {
        case Kind::boolean:
            out.append(boolean_ ? "true" : "false");
            break;
        case Kind::int_:
            numbertext::appendInt(out, int_);
            break;
        case Kind::double_:
            numbertext::appendDouble(out, double_);
            break;
        case Kind::string:
            out.append(*string_);
            break;
        case Kind::array: {
            out.push_back('[');
            bool first = true;
            for (const Value& item : array_) {
                if (!first) {
                    out.append(", ");
                }
                first = false;
                if (item.isString()) {
                    appendQuoted(out, *item.string_);
                } else {
                    item.appendBounded(out, end, limit);
                }
                check();
            }
            out.push_back(']');
            break;
        }
        case Kind::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, value] : *object_) {
                if (!first) {
                    out.append(", ");
                }
                first = false;
                // Keys are written by ObjectKey's own description, not quoted here.
                key.appendDescription(out);
                out.append(": ");
                if (value.isString()) {
                    appendQuoted(out, *value.string_);
                } else {
                    value.appendBounded(out, end, limit);
                }
                check();
            }
            out.push_back('}');
            break;
        }
        case Kind::function:
            out.append("[Function]");
            break;
        case Kind::macro:
            out.append("[Macro ");
            out.append(macro_->name);
            out.push_back(']');
            break;
        case Kind::null:
        case Kind::undefined:
            break;
    }
}

namespace {

// One comparison's walk through two values. Arrays and objects may share their members (a
// template can make [a, a] from a many times over), so a walk that follows every path could take
// a time exponential in the values' size: each array and object visited is charged to the
// rendering's work, and pairs of storage found equal are kept, so that a pair met again on
// another path compares at once.
class EqualityWalk {
public:
    // With numbersAcrossKinds, an int and a double compare by numeric value, so 1 and 1.0 are
    // equal under isEquivalent but not under ==.
    template <bool numbersAcrossKinds>
    bool equal(const Value& a, const Value& b) {
        using K = Value::Kind;
        if (a.kind() != b.kind()) {
            if constexpr (numbersAcrossKinds) {
                if (a.isNumber() && b.isNumber()) {
                    return a.asNumber() == b.asNumber();
                }
            }
            return false;
        }
        switch (a.kind()) {
            case K::boolean:
                return a.asBool() == b.asBool();
            case K::int_:
                return a.asInt() == b.asInt();
            case K::double_:
                return a.asDouble() == b.asDouble();
            case K::string: {
                // Texts of one length are compared byte by byte first.
                RenderBudget::countRead(std::min(a.readSize(), b.readSize()));
                if (const std::optional<bool> verdict =
                        unicode::equivalenceByBytes(a.asString(), b.asString())) {
                    return *verdict;
                }
                std::string x, y;
                return a.canonicalText(x) == b.canonicalText(y);
            }
            case K::array: {
                // No shortcut for shared storage: an array holding a function or NaN is not
                // equal to itself.
                const auto& x = a.asArray();
                const auto& y = b.asArray();
                if (x.size() != y.size()) {
                    return false;
                }
                if (x.empty()) {
                    return true;
                }
                // Arrays are remembered by the start of their element storage, so arrays sharing
                // storage map to one pair; empty arrays returned above.
                const Pair pair{x.begin(), y.begin()};
                if (a.depth() > 1 && found(pair)) {
                    return true;
                }
                // Each container compared is charged by its read size.
                RenderBudget::countWork(a.readSize());
                for (std::size_t i = 0; i < x.size(); ++i) {
                    if (!equal<numbersAcrossKinds>(x[i], y[i])) {
                        return false;
                    }
                }
                if (a.depth() > 1) {
                    keep(pair);
                }
                return true;
            }
            case K::object: {
                const auto& x = a.asObject();
                const auto& y = b.asObject();
                if (x.size() != y.size()) {
                    return false;
                }
                const Pair pair{&x, &y};
                if (a.depth() > 1 && found(pair)) {
                    return true;
                }
                RenderBudget::countWork(a.readSize());
                // All keys are compared before any value, so objects with different keys fail
                // without walking their members.
                for (std::size_t i = 0; i < x.size(); ++i) {
                    if (!(x.keys()[i] == y.keys()[i])) {
                        return false;
                    }
                }
                for (std::size_t i = 0; i < x.size(); ++i) {
                    if (!equal<numbersAcrossKinds>(x.values()[i], y.values()[i])) {
                        return false;
                    }
                }
                if (a.depth() > 1) {
                    keep(pair);
                }
                return true;
            }
            // Functions never compare equal, not even to themselves.
            case K::function:
                return false;
            case K::macro:
                return a.asMacro() == b.asMacro();
            case K::null:
            case K::undefined:
                return true;
        }
        return false;
    }

private:
    using Pair = std::pair<const void*, const void*>;
    struct PairHash {
        // Mixes the addresses asymmetrically, so (a, b) and (b, a) usually hash apart.
        std::size_t operator()(const Pair& pair) const noexcept {
            return std::hash<const void*>()(pair.first) * 31 ^
                   std::hash<const void*>()(pair.second);
        }
    };
    bool found(const Pair& pair) const { return equalPairs_ && equalPairs_->count(pair) != 0; }
    void keep(const Pair& pair) {
        if (!equalPairs_) {
            equalPairs_.emplace();
        }
        equalPairs_->insert(pair);
    }

    // Only arrays and objects that hold arrays or objects are kept: flat ones cost no more to
    // compare again than to look up. Made when the first is kept: most comparisons are of texts
    // and numbers.
    std::optional<std::unordered_set<Pair, PairHash>> equalPairs_;
};

// A fresh walk per comparison, since the remembered addresses mean something only for these two
// values.
template <bool numbersAcrossKinds>
bool equal(const Value& a, const Value& b) {
    EqualityWalk walk;
    return walk.equal<numbersAcrossKinds>(a, b);
}

}  // namespace

// Strict: numbers of different kinds are unequal.
bool operator==(const Value& a, const Value& b) {
    return equal<false>(a, b);
}

bool Value::isEquivalent(const Value& other) const {
    return equal<true>(*this, other);
}

// Arrays and objects may share their members many times over (see EqualityWalk): an array or
// object that holds others feeds the digest of its members, made once per walk and kept by its
// storage, so that a member met again on another path costs a look-up. Each array and object
// hashed is charged to the rendering's work.
struct Value::HashWalk {
    // Made when the first nested array or object is met.
    std::optional<std::unordered_map<const void*, std::uint64_t>> digests;
};

// A fresh digest table per top-level hash, as with EqualityWalk.
void Value::hashInto(Hasher& hasher) const {
    HashWalk walk;
    hashInto(hasher, walk);
}

// Charges the work, then feeds the member count and each member, with keys before values for
// objects. Callers must pass an array or object.
void Value::hashMembersInto(Hasher& hasher, HashWalk& walk) const {
    RenderBudget::countWork(readSize());
    if (kind_ == Kind::array) {
        hasher.combineWord(array_.size());
        for (const Value& item : array_) {
            item.hashInto(hasher, walk);
        }
        return;
    }
    hasher.combineWord(object_->size());
    for (const auto& [key, value] : *object_) {
        key.hashInto(hasher);
        value.hashInto(hasher, walk);
    }
}

void Value::hashInto(Hasher& hasher, HashWalk& walk) const {
    switch (kind_) {
        case Kind::boolean:
            hasher.combineByte(boolean_ ? 1 : 0);
            break;
        case Kind::int_:
            // Ints and doubles feed different words, so hashes agree with == rather than
            // isEquivalent.
            hasher.combineWord(static_cast<std::uint64_t>(int_));
            break;
        case Kind::double_:
            // Zero and negative zero compare equal, so both feed 0.
            hasher.combineWord(double_ == 0.0 ? 0 : std::bit_cast<std::uint64_t>(double_));
            break;
        case Kind::string: {
            // As unicode::combineText(), from the form the text keeps.
            std::string scratch;
            hasher.combineBytes(canonicalText(scratch));
            // The 0xFF terminator, a byte that valid UTF-8 never holds, keeps ["ab", "c"] and
            // ["a", "bc"] apart.
            hasher.combineByte(0xFF);
            break;
        }
        case Kind::array:
        case Kind::object: {
            // Flat containers are hashed inline, since a lookup would cost as much.
            if (depth() <= 1) {
                hashMembersInto(hasher, walk);
                break;
            }
            // Keyed by storage address. The members' digest is built in a separate Hasher so it
            // can be replayed as one word when the same storage is met again.
            const void* storage = kind_ == Kind::array ? static_cast<const void*>(array_.begin())
                                                       : static_cast<const void*>(object_.get());
            if (!walk.digests) {
                walk.digests.emplace();
            }
            if (const auto known = walk.digests->find(storage); known != walk.digests->end()) {
                hasher.combineWord(known->second);
                break;
            }
            Hasher members;
            hashMembersInto(members, walk);
            const std::uint64_t digest = members.finalize();
            walk.digests->emplace(storage, digest);
            hasher.combineWord(digest);
            break;
        }
        case Kind::macro:
            macro_->hashInto(hasher);
            break;
        case Kind::function:
        case Kind::null:
        case Kind::undefined:
            // Functions never compare equal, so sharing a hash with null and undefined does no
            // harm.
            hasher.combineWord(0);
            break;
    }
}

// The 64-bit digest is truncated where size_t is narrower.
std::size_t Value::hashValue() const {
    Hasher hasher;
    hashInto(hasher);
    return static_cast<std::size_t>(hasher.finalize());
}

// Copies the key into an ObjectKey and returns whatever Object::get gives.
const Value* findValueByHash(const Value::Object& object, std::string_view key) {
    return object.get(ObjectKey(std::string(key)));
}

}  // namespace templates
