/*
 * Implements the numeric filters abs, float, int and round, plus pprint, which prints any value in
 * an indented, bracketed form. readInteger parses a signed integer in a given base and rejects
 * overflow instead of wrapping; int_ uses it after handling 0b/0o/0x prefixes and the base
 * argument. pretty recurses through arrays and objects, indenting by nesting depth and charging
 * each item to RenderBudget. Invalid input falls back to the default argument in float and int,
 * and raises a runtime error in abs.
 */
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "BuiltinSupport.h"
#include "TextBuilder.h"
#include "templates/Filters.h"
#include "templates/TemplateError.h"
#include "templates/Unicode.h"

namespace templates {

namespace {

using builtins::bindAfterValue;

// An empty parameter list for pprint; the one-element array only backs the zero-length span.
const std::string noParameters[1];
const std::span<const std::string> none(noParameters, 0);

// An optional sign, then one or more digits of `base`, and nothing else.
std::optional<std::int64_t> readInteger(std::string_view text, int base) {
    // A lone sign or an empty text gives nullopt, as does whitespace or any character outside the
    // base.
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    // Accumulated as a negative number so that the smallest int64 is reachable.
    std::int64_t value = 0;
    for (const char c : text) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'z') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'Z') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        // Letters are digits 10 to 35, so '8' in base 8 and 'g' in base 16 both fail, and each
        // multiply or subtract step fails on overflow.
        if (digit >= base || __builtin_mul_overflow(value, base, &value) ||
            __builtin_sub_overflow(value, digit, &value)) {
            return std::nullopt;
        }
    }
    if (!negative) {
        // "9223372036854775808" accumulates exactly to the minimum, which has no positive
        // counterpart, so it is rejected; with a '-' sign it is accepted.
        if (value == std::numeric_limits<std::int64_t>::min()) {
            return std::nullopt;
        }
        value = -value;
    }
    return value;
}

// The level is the nesting depth: items are indented by 2*level+2 and the closing bracket by
// 2*level. For example, [1, [2]] prints as "[\n  1,\n  [\n    2\n  ]\n]".
void pretty(const Value& value, std::size_t level, TextBuilder& out) {
    // Charged per item as well as per byte: shared arrays make a printed form far larger than the
    // value, and items that print as nothing still take a step each.
    RenderBudget::countWork(sizeof(Value));
    const auto pad = [&](std::size_t width) { out.append(width, ' '); };
    if (value.isString()) {
        out.push_back('"');
        out.append(value.asString());
        out.push_back('"');
    } else if (value.isArray() && !value.asArray().empty()) {
        out.append("[\n");
        bool firstItem = true;
        for (const Value& item : value.asArray()) {
            out.append(firstItem ? "" : ",\n");
            firstItem = false;
            pad(2 * level + 2);
            pretty(item, level + 1, out);
        }
        out.push_back('\n');
        pad(2 * level);
        out.push_back(']');
    } else if (value.isArray()) {
        out.append("[]");
    } else if (value.isObject() && !value.asObject().empty()) {
        out.append("{\n");
        bool firstItem = true;
        for (const auto& entry : value.asObject()) {
            out.append(firstItem ? "" : ",\n");
            firstItem = false;
            pad(2 * level + 2);
            out.push_back('"');
            // The key is quoted as well, followed by ": " and the value at the next depth.
            out.append(entry.key.stringValue());
            out.append("\": ");
            pretty(entry.value, level + 1, out);
        }
        out.push_back('\n');
        pad(2 * level);
        out.push_back('}');
    } else if (value.isObject()) {
        out.append("{}");
    } else {
        // A scalar, a function or a macro: a short printed form.
        std::string scalar;
        value.appendDescription(scalar);
        out.append(scalar);
    }
}

}  // namespace

Value Filters::abs(const Args& args, const KeywordValues& kwargs, const Scope&) {
    if (args.empty()) {
        // With no value, the result is the integer 0.
        return Value(0);
    }
    bindAfterValue(args, kwargs, none);
    const Value& value = args.front();
    if (value.isInt()) {
        // The negation of the smallest int64 overflows, so it is reported as an error instead.
        if (value.asInt() == std::numeric_limits<std::int64_t>::min()) {
            throw TemplateError::runtime("Integer overflow in abs (" + value.description() + ")");
        }
        return Value(value.asInt() < 0 ? -value.asInt() : value.asInt());
    }
    if (value.isDouble()) {
        return Value(std::fabs(value.asDouble()));
    }
    // Any non-number, including a string of digits, is an error rather than a default.
    throw TemplateError::runtime("abs filter requires number or integer");
}

Value Filters::float_(const Args& args, const KeywordValues& kwargs, const Scope&) {
    static const std::string parameters[] = {"default"};
    static const ArgumentDefaults defaults{{"default", Value(0.0)}};
    if (args.empty()) {
        return Value(0.0);
    }
    const BoundArguments bound = bindAfterValue(args, kwargs, parameters, defaults);
    const Value& value = args.front();
    if (value.isNumber()) {
        return Value(value.asNumber());
    }
    if (value.isString()) {
        const std::string& text = value.asString();
        // strtod would skip leading whitespace, so it is rejected here. The whole text must also
        // be consumed, so " 1.5" and "1.5x" both give the default while "1.5" gives 1.5. strtod
        // also accepts forms such as "inf" and hexadecimal floats.
        if (!text.empty() && !unicode::isSpaceOrLineBreak(static_cast<unsigned char>(text[0]))) {
            char* end = nullptr;
            errno = 0;
            const double parsed = std::strtod(text.c_str(), &end);
            if (end == text.c_str() + text.size()) {
                return Value(parsed);
            }
        }
    }
    return bound.at(0);
}

Value Filters::int_(const Args& args, const KeywordValues& kwargs, const Scope&) {
    static const std::string parameters[] = {"default", "base"};
    static const ArgumentDefaults defaults{{"default", Value(0)}, {"base", Value(10)}};
    if (args.empty()) {
        return Value(0);
    }
    const BoundArguments bound = bindAfterValue(args, kwargs, parameters, defaults);
    const Value& value = args.front();
    const std::int64_t base = builtins::intOr(bound.at(1), 10);
    if (value.isInt()) {
        return value;
    }
    if (value.isDouble()) {
        // Truncates toward zero. The ±9.2e18 bound keeps the cast inside the int64 range (about
        // ±9.22e18), and anything beyond it or non-finite gives the default.
        const double d = std::trunc(value.asDouble());
        if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) {
            return bound.at(0);
        }
        return Value(static_cast<std::int64_t>(d));
    }
    if (!value.isString()) {
        return bound.at(0);
    }
    const std::string_view text =
        unicode::trimmed(value.asString(), unicode::isSpaceOrLineBreak, true, true);
    // A 0b, 0o or 0x prefix in either case overrides the base argument, and a bad prefixed number
    // does not fall back to another base: "0x1F" gives 31 and "0xZ" gives the default.
    if (text.size() >= 2 && text[0] == '0') {
        const char marker = static_cast<char>(text[1] | 0x20);
        const int prefixed = marker == 'b' ? 2 : marker == 'o' ? 8 : marker == 'x' ? 16 : 0;
        if (prefixed != 0) {
            const auto read = readInteger(text.substr(2), prefixed);
            return read ? Value(*read) : bound.at(0);
        }
    }
    std::optional<std::int64_t> read;
    // A base outside 2 to 36 means decimal only. A text that fails in the given base is retried as
    // decimal, so with base 2, "12" gives 12.
    if (base >= 2 && base <= 36 && base != 10) {
        read = readInteger(text, static_cast<int>(base));
    }
    if (!read) {
        read = readInteger(text, 10);
    }
    return read ? Value(*read) : bound.at(0);
}

Value Filters::round(const Args& args, const KeywordValues& kwargs, const Scope&) {
    static const std::string parameters[] = {"precision", "method"};
    static const ArgumentDefaults defaults{{"precision", Value(0)}, {"method", Value("common")}};
    if (args.empty()) {
        return Value(0.0);
    }
    const BoundArguments bound = bindAfterValue(args, kwargs, parameters, defaults);
    // A non-number is returned as it is, not converted.
    if (!args.front().isNumber()) {
        return args.front();
    }
    const double value = args.front().asNumber();
    // The value is scaled by 10^precision: with precision 2, 3.14159 becomes 314.159, rounds to
    // 314 and gives 3.14. With precision -1, 1234 becomes 123.4, rounds to 123 and gives 1230.
    const double factor = std::pow(10.0, static_cast<double>(builtins::intOr(bound.at(0), 0)));
    const std::string method = bound.at(1).isString() ? bound.at(1).asString() : "common";
    if (method == "common") {
        return Value(std::round(value * factor) / factor);
    }
    if (method == "ceil") {
        return Value(std::ceil(value * factor) / factor);
    }
    if (method == "floor") {
        return Value(std::floor(value * factor) / factor);
    }
    // An unknown method returns the value unrounded, as a double.
    return Value(value);
}

Value Filters::pprint(const Args& args, const KeywordValues& kwargs, const Scope& env) {
    if (args.empty()) {
        return Value("");
    }
    bindAfterValue(args, kwargs, none);
    // The whole printed form is bounded by the text limit as it is built.
    TextBuilder out(builtins::limitsOf(env).maximumTextLength);
    pretty(args.front(), 0, out);
    return Value(out.take());
}

}  // namespace templates
