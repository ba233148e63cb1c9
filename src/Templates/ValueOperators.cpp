// The template's binary operators on values: result kinds, coercions and messages.
#include <cmath>
#include <limits>

#include "LimitErrors.h"
#include "templates/RenderBudget.h"
#include "templates/TemplateError.h"
#include "templates/Unicode.h"
#include "templates/Value.h"

namespace templates {

namespace {

// Builds "head (left and right)" from the two operands' descriptions and throws it as a runtime
// TemplateError. Because it is noreturn, the operators that end with it need no return after it.
[[noreturn]] void fail(std::string_view head, const Value& left, const Value& right) {
    std::string message(head);
    message.append(" (");
    left.appendDescription(message);
    message.append(" and ");
    right.appendDescription(message);
    message.push_back(')');
    throw TemplateError::runtime(std::move(message));
}

// Left text followed by the right operand's printed form (or the other way round).
Value joined(const Value& left, const Value& right, const RenderLimits& limits) {
    std::string text;
    if (left.isString() && right.isString()) {
        checkTextLength(left.asString().size() + right.asString().size(), limits);
        text.reserve(left.asString().size() + right.asString().size());
    }
    left.appendDescription(text, limits.maximumTextLength);
    right.appendDescription(text, limits.maximumTextLength);
    checkTextLength(text.size(), limits);
    return Value(std::move(text));
}

Value repeated(const std::string& text, std::int64_t count, const RenderLimits& limits) {
    // A zero or negative count, or an empty text, gives an empty string. This also keeps the
    // division on the next check from dividing by zero.
    if (count <= 0 || text.empty()) {
        return Value(std::string());
    }
    const auto times = static_cast<std::uint64_t>(count);
    // The test is times * size > maximumTextLength, written as a division so the product is never
    // formed when it could wrap. Passing a length one past the limit reports the same limit error
    // an over-long text gets.
    if (times > limits.maximumTextLength / text.size()) {
        checkTextLength(limits.maximumTextLength + 1, limits);
    }
    // Doubled rather than appended piece by piece: a short text repeated to megabytes would
    // cost a call per piece.
    const std::size_t length = text.size() * times;
    std::string result;
    result.reserve(length);
    result.append(text);
    // The text doubles while at most half the target length is filled, so it never passes the
    // target. For "ab" times 5 (length 10), it goes 2, then 4, then 8. The final append copies the
    // missing 10 - 8 = 2 bytes from the front.
    while (result.size() <= length / 2) {
        result.append(result);
    }
    result.append(result, 0, length - result.size());
    return Value(std::move(result));
}

// Only called on numbers; a non-int is read as a double, so both 0.0 and -0.0 count as zero.
bool isZero(const Value& number) {
    return number.isInt() ? number.asInt() == 0 : number.asDouble() == 0.0;
}

// A double that came from an integer operation, as an int; fails when it has no int value.
std::int64_t toInt(double value, std::string_view operation, const Value& left,
                   const Value& right) {
    // 2^63 is exact as a double; every double below it and from -2^63 on converts.
    if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) {
        // NaN fails the range test as well, since every comparison with NaN is false, and so do
        // the infinities.
        fail(std::string("Integer overflow in ").append(operation), left, right);
    }
    return static_cast<std::int64_t>(value);
}

// Square-and-multiply. For 3^5 (binary 101), the result takes 3, the factor squares to 9 and then
// to 81, and the last bit gives 3 * 81 = 243. An exponent of 0 returns 1, for any base.
std::int64_t exactPower(std::int64_t base, std::int64_t exponent, const Value& left,
                        const Value& right) {
    std::int64_t result = 1;
    std::int64_t factor = base;
    while (exponent > 0) {
        if (exponent & 1) {
            if (__builtin_mul_overflow(result, factor, &result)) {
                fail("Integer overflow in power", left, right);
            }
        }
        exponent >>= 1;
        // The factor is not squared after the last bit, so a square that would overflow but never
        // be used does not fail the power.
        if (exponent > 0 && __builtin_mul_overflow(factor, factor, &factor)) {
            // The factor is needed again only when it is squared into the result: 0, 1 and -1
            // never overflow, so an overflowing factor means an overflowing result.
            fail("Integer overflow in power", left, right);
        }
    }
    return result;
}

}  // namespace

// The order of the cases decides the result. A string on the left joins any right operand, so "a"
// + 1 gives "a1". Two ints add with an overflow check, mixed numbers add as doubles, and two
// arrays are joined under the element limit. A string on the right with any left operand also
// joins.
Value Value::add(const Value& right, const RenderLimits& limits) const {
    if (isString()) {
        return joined(*this, right, limits);
    }
    if (isInt() && right.isInt()) {
        std::int64_t sum;
        if (__builtin_add_overflow(asInt(), right.asInt(), &sum)) {
            fail("Integer overflow in addition", *this, right);
        }
        return Value(sum);
    }
    // asNumber() reads an int as a double, so 1 + 0.5 gives the double 1.5.
    if (isNumber() && right.isNumber()) {
        return Value(asNumber() + right.asNumber());
    }
    if (isArray() && right.isArray()) {
        const Array& a = asArray();
        const Array& b = right.asArray();
        if (a.size() + b.size() > limits.maximumArrayLength) {
            throw TemplateError::runtime("Array would exceed the limit of " +
                                         std::to_string(limits.maximumArrayLength) + " elements");
        }
        std::vector<Value> items;
        items.reserve(a.size() + b.size());
        items.insert(items.end(), a.begin(), a.end());
        items.insert(items.end(), b.begin(), b.end());
        return Value(std::move(items));
    }
    if (right.isString()) {
        return joined(*this, right, limits);
    }
    fail("Cannot add values of different types", *this, right);
}

Value Value::subtract(const Value& right) const {
    if (isInt() && right.isInt()) {
        std::int64_t difference;
        if (__builtin_sub_overflow(asInt(), right.asInt(), &difference)) {
            fail("Integer overflow in subtraction", *this, right);
        }
        return Value(difference);
    }
    if (isNumber() && right.isNumber()) {
        return Value(asNumber() - right.asNumber());
    }
    fail("Cannot subtract non-numeric values", *this, right);
}

// A string and an int repeat the string in either order, so "ab" * 3 and 3 * "ab" both give
// "ababab". A negative count gives an empty string.
Value Value::multiply(const Value& right, const RenderLimits& limits) const {
    if (isInt() && right.isInt()) {
        std::int64_t product;
        if (__builtin_mul_overflow(asInt(), right.asInt(), &product)) {
            fail("Integer overflow in multiplication", *this, right);
        }
        return Value(product);
    }
    if (isNumber() && right.isNumber()) {
        return Value(asNumber() * right.asNumber());
    }
    if (isString() && right.isInt()) {
        return repeated(asString(), right.asInt(), limits);
    }
    if (isInt() && right.isString()) {
        return repeated(right.asString(), asInt(), limits);
    }
    fail("Cannot multiply values of these types", *this, right);
}

// Always a double quotient, even for two ints: 7 / 2 gives 3.5. A zero divisor of either kind is
// rejected first.
Value Value::divide(const Value& right) const {
    if (!isNumber() || !right.isNumber()) {
        fail("Cannot divide non-numeric values", *this, right);
    }
    if (isZero(right)) {
        throw TemplateError::runtime("Division by zero");
    }
    return Value(asNumber() / right.asNumber());
}

Value Value::floorDivide(const Value& right) const {
    if (!isNumber() || !right.isNumber()) {
        fail("Cannot floor divide non-numeric values", *this, right);
    }
    if (isZero(right)) {
        throw TemplateError::runtime("Division by zero");
    }
    if (isInt() && right.isInt()) {
        // The smallest int divided by -1 is one past the largest int, so it cannot be represented.
        if (asInt() == std::numeric_limits<std::int64_t>::min() && right.asInt() == -1) {
            fail("Integer overflow in floor division", *this, right);
        }
        return Value(asInt() / right.asInt());
    }
    // When either operand is a double, the floored double quotient comes back as an int. For
    // example, 7.5 // 2 gives floor(3.75), which is the int 3.
    return Value(toInt(std::floor(asNumber() / right.asNumber()), "floor division", *this, right));
}

Value Value::power(const Value& right) const {
    if (!isNumber() || !right.isNumber()) {
        fail("Cannot raise non-numeric values to a power", *this, right);
    }
    // A non-negative int exponent on an int base stays exact. Any other case goes through std::pow
    // as a double, so 2 ** -1 gives 0.5.
    if (isInt() && right.isInt() && right.asInt() >= 0) {
        return Value(exactPower(asInt(), right.asInt(), *this, right));
    }
    return Value(std::pow(asNumber(), right.asNumber()));
}

Value Value::modulo(const Value& right) const {
    if (!isInt() || !right.isInt()) {
        fail("Modulo operation requires integers", *this, right);
    }
    if (right.asInt() == 0) {
        throw TemplateError::runtime("Modulo by zero");
    }
    if (right.asInt() == -1) {
        return Value(0);  // also for the smallest int, whose quotient by -1 does not fit
    }
    // C++ % truncates, so the result takes the dividend's sign: -7 % 3 gives -1.
    return Value(asInt() % right.asInt());
}

Value Value::concatenate(const Value& right, const RenderLimits& limits) const {
    // The join needs only one operand to be a string, so 1 ~ "a" gives "1a".
    if (!isString() && !right.isString()) {
        fail("Cannot concatenate values of different types", *this, right);
    }
    return joined(*this, right, limits);
}

// *this is the needle and the argument is the haystack. Arrays compare items with ==, strings
// search canonical text, and objects test keys. Null and undefined hold nothing, and any other
// kind throws.
bool Value::isContained(const Value& container) const {
    switch (container.kind()) {
        case Kind::array:
            RenderBudget::countRead(container.readSize());
            for (const Value& item : container.asArray()) {
                if (item == *this) {
                    return true;
                }
            }
            return false;
        case Kind::string:
            if (!isString()) {
                return false;
            }
            // The read is charged before the search, on both the container's and the needle's
            // sizes. An empty needle is found in every string.
            RenderBudget::countRead(container.readSize() + readSize());
            if (asString().empty()) {
                return true;
            } else {
                std::string text, needle;
                return unicode::containsCanonical(container.canonicalText(text),
                                                  canonicalText(needle));
            }
        case Kind::object: {
            if (isString()) {
                // The usual test, "content" in message: no key is built to hash.
                return findValue(container.asObject(), asString()) != nullptr;
            }
            // A value with no object-key form cannot be a key, so it is reported as absent rather
            // than raising an error.
            const std::optional<ObjectKey> key = asObjectKey();
            return key && container.asObject().contains(*key);
        }
        case Kind::null:
        case Kind::undefined:
            return false;
        default: {
            std::string message = "'in' operator requires iterable on right side (";
            container.appendDescription(message);
            message.push_back(')');
            throw TemplateError::runtime(std::move(message));
        }
    }
}

// Returns -1, 0 or 1. Strings compare by canonical bytes, ints exactly, and mixed numbers as
// doubles. Any other pair of kinds throws.
int Value::compare(const Value& right) const {
    if (isString() && right.isString()) {
        // As equality: the canonical forms are kept, and read up to where they differ.
        RenderBudget::countRead(std::min(readSize(), right.readSize()));
        // UTF-8 byte order is scalar order.
        std::string x, y;
        const int order = canonicalText(x).compare(right.canonicalText(y));
        return order < 0 ? -1 : (order > 0 ? 1 : 0);
    }
    if (isInt() && right.isInt()) {
        return asInt() < right.asInt() ? -1 : (asInt() > right.asInt() ? 1 : 0);
    }
    if (isNumber() && right.isNumber()) {
        const double a = asNumber();
        const double b = right.asNumber();
        return a < b ? -1 : (a > b ? 1 : 0);  // NaN is neither, so it compares as 0
    }
    fail("Cannot compare values of different types", *this, right);
}

}  // namespace templates
