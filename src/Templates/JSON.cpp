/*
 * Turns template values into JSON text that must stay within a byte limit. A Writer walks the
 * value recursively and appends scalars, escaped strings, arrays and objects to one output string;
 * it settles the separators and indentation from the options when it is built. After each value,
 * and at each step of a string that could outgrow the room left, it checks the output's size
 * against the limit and charges any growth in its capacity to a StorageCharge. The HTML-safe dump
 * runs the standard dump and then escapes four characters, and a Serializer picks between a custom
 * function, the HTML-safe dump and the standard dump.
 */
#include "templates/JSON.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "NumberText.h"
#include "templates/RenderBudget.h"
#include "templates/TemplateError.h"

namespace templates {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendEscape(std::string& out, std::uint32_t codeUnit) {
    out.append("\\u");
    for (int shift = 12; shift >= 0; shift -= 4) {
        out.push_back(hexDigits[(codeUnit >> shift) & 0xF]);
    }
}

// The bytes a JSON string holds as they are: printable ASCII other than the quote and the
// backslash.
constexpr auto plainBytes = [] {
    std::array<bool, 256> plain{};
    for (int byte = 0x20; byte < 0x7F; ++byte) {
        plain[static_cast<std::size_t>(byte)] = byte != '"' && byte != '\\';
    }
    return plain;
}();

[[noreturn]] void tooLong(std::size_t maximumLength) {
    throw TemplateError::runtime("JSON text would exceed the limit of " +
                                 std::to_string(maximumLength) + " bytes");
}

// One dump: the options with the separators settled, and the text written so far.
class Writer {
public:
    // Without explicit separators, the item separator is "," when indenting, since a newline
    // follows each item, and ", " otherwise.
    Writer(const JSON::DumpsOptions& options, std::size_t maximumLength)
        : options_(options), maximumLength_(maximumLength) {
        if (options.separators) {
            itemSeparator_ = options.separators->item;
            keySeparator_ = options.separators->key;
        } else {
            itemSeparator_ = options.indent ? "," : ", ";
            keySeparator_ = ": ";
        }
    }

    // Resets the charge and the count of charged capacity before the output is moved out.
    std::string take() {
        charge_.resize(0);
        counted_ = 0;
        return std::move(output_);
    }

    // checkLength runs after every value, nested ones included, so a large container fails partway
    // through rather than once it is complete. Undefined values, functions and macros throw before
    // anything is appended for them.
    void write(const Value& value, std::size_t depth) {
        switch (value.kind()) {
            case Value::Kind::boolean:
                output_.append(value.asBool() ? "true" : "false");
                break;
            case Value::Kind::int_:
                numbertext::appendInt(output_, value.asInt());
                break;
            case Value::Kind::double_:
                numbertext::appendJSONDouble(output_, value.asDouble());
                break;
            case Value::Kind::string:
                writeString(value.asString());
                break;
            case Value::Kind::null:
                output_.append("null");
                break;
            case Value::Kind::array:
                writeArray(value.asArray(), depth);
                break;
            case Value::Kind::object:
                writeObject(value.asObject(), depth);
                break;
            case Value::Kind::undefined:
                throw TemplateError::runtime("Object of type Undefined is not JSON serializable");
            case Value::Kind::function:
                throw TemplateError::runtime("Object of type function is not JSON serializable");
            case Value::Kind::macro:
                throw TemplateError::runtime("Object of type macro is not JSON serializable");
        }
        checkLength();
    }

    void writeString(std::string_view text) {
        output_.push_back('"');
        // The bytes are read as unsigned so they can index plainBytes and be passed to U8_NEXT.
        // The signed length matches the signed index that U8_NEXT advances.
        const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
        const auto length = static_cast<std::int64_t>(text.size());
        // A text may grow six times over in escapes: one that could pass the limit so is
        // checked as it is written.
        const bool mayOutgrow =
            text.size() > (maximumLength_ - std::min(maximumLength_, output_.size())) / 6;
        std::int64_t i = 0;
        while (i < length) {
            if (mayOutgrow) {
                checkLength();
            }
            const std::uint8_t byte = s[i];
            if (plainBytes[byte]) {
                // Runs of plain ASCII are copied whole.
                std::int64_t end = i + 1;
                while (end < length && plainBytes[s[end]]) {
                    ++end;
                }
                output_.append(
                    text.substr(static_cast<std::size_t>(i), static_cast<std::size_t>(end - i)));
                i = end;
                continue;
            }
            const std::int64_t start = i;
            UChar32 scalar;
            // U8_NEXT decodes one scalar and moves i past its bytes, or past an ill-formed
            // sequence, in which case it gives a negative value. That value is replaced by 0xFFFD,
            // while `encoded` still holds the bytes as they were read.
            U8_NEXT(s, i, length, scalar);
            if (scalar < 0) {
                scalar = 0xFFFD;
            }
            writeScalar(
                static_cast<std::uint32_t>(scalar),
                text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
        output_.push_back('"');
    }

private:
    void writeScalar(std::uint32_t scalar, std::string_view encoded) {
        switch (scalar) {
            case '"':
                output_.append("\\\"");
                return;
            case '\\':
                output_.append("\\\\");
                return;
            case 0x08:
                output_.append("\\b");
                return;
            case 0x09:
                output_.append("\\t");
                return;
            case 0x0A:
                output_.append("\\n");
                return;
            case 0x0C:
                output_.append("\\f");
                return;
            case 0x0D:
                output_.append("\\r");
                return;
            default:
                break;
        }
        if (scalar < 0x20) {
            appendEscape(output_, scalar);
        } else if (scalar >= 0x7F && options_.ensureASCII) {
            if (scalar > 0xFFFF) {
                const std::uint32_t offset = scalar - 0x10000;
                appendEscape(output_, 0xD800 + (offset >> 10));
                appendEscape(output_, 0xDC00 + (offset & 0x3FF));
            } else {
                appendEscape(output_, scalar);
            }
        } else if (scalar == 0xFFFD && encoded != "\xEF\xBF\xBD") {
            output_.append("\xEF\xBF\xBD");  // an ill-formed sequence, replaced
        } else {
            output_.append(encoded);
        }
    }

    // Does nothing without indent; a negative indent is clamped to 0, which gives newlines without
    // spaces. The check divides rather than multiplying, so width * level cannot overflow: with
    // width 4 and 10 bytes of room, level 3 throws because 3 > 10 / 4.
    void newline(std::size_t level) {
        if (!options_.indent) {
            return;
        }
        const auto width = static_cast<std::size_t>(std::max<std::int64_t>(*options_.indent, 0));
        if (width != 0 &&
            level > (maximumLength_ - std::min(maximumLength_, output_.size())) / width) {
            tooLong(maximumLength_);
        }
        output_.push_back('\n');
        output_.append(width * level, ' ');
    }

    // An empty array is "[]" with no newline. Each item goes on its own line at depth + 1 and the
    // closing bracket at depth; without indent the output is [1, 2].
    void writeArray(const Value::Array& items, std::size_t depth) {
        if (items.empty()) {
            output_.append("[]");
            return;
        }
        output_.push_back('[');
        bool first = true;
        for (const Value& item : items) {
            if (!first) {
                output_.append(itemSeparator_);
            }
            first = false;
            newline(depth + 1);
            write(item, depth + 1);
        }
        newline(depth);
        output_.push_back(']');
    }

    // Integer keys are written as quoted decimal text, so 3 becomes "3". Both orderings share
    // writeEntry, which writes the separator only when the entry is not the first.
    void writeObject(const Value::Object& object, std::size_t depth) {
        if (object.empty()) {
            output_.append("{}");
            return;
        }
        output_.push_back('{');
        const auto writeEntry = [&](std::size_t i, bool first) {
            if (!first) {
                output_.append(itemSeparator_);
            }
            newline(depth + 1);
            const ObjectKey& key = object.keys()[i];
            if (key.isString()) {
                writeString(key.asString());
            } else {
                output_.push_back('"');
                numbertext::appendInt(output_, key.asInt());
                output_.push_back('"');
            }
            output_.append(keySeparator_);
            write(object.values()[i], depth + 1);
        };
        if (options_.sortKeys) {
            std::vector<std::size_t> order(object.size());
            for (std::size_t i = 0; i < order.size(); ++i) {
                order[i] = i;
            }
            sortKeys(object, order);
            for (std::size_t k = 0; k < order.size(); ++k) {
                writeEntry(order[k], k == 0);
            }
        } else {
            // Stored order: no order table to build.
            for (std::size_t i = 0; i < object.size(); ++i) {
                writeEntry(i, i == 0);
            }
        }
        newline(depth);
        output_.push_back('}');
    }

    // Keys must be all integers or all strings, or the sort throws. The stable sort keeps keys
    // that compare equal in their stored order.
    static void sortKeys(const Value::Object& object, std::vector<std::size_t>& order) {
        const auto& keys = object.keys();
        const bool anyInt =
            std::any_of(keys.begin(), keys.end(), [](const ObjectKey& key) { return key.isInt(); });
        const bool anyString = std::any_of(keys.begin(), keys.end(),
                                           [](const ObjectKey& key) { return key.isString(); });
        if (anyInt && anyString) {
            throw TemplateError::runtime("json.dumps cannot sort mixed integer and string keys");
        }
        // Texts by their scalars as written, which UTF-8 byte order is; no normalisation.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return anyInt ? keys[a].asInt() < keys[b].asInt()
                          : keys[a].asString() < keys[b].asString();
        });
    }

    // Fails past the length limit; the output's storage counts against the rendering's memory
    // as it grows.
    void checkLength() {
        // The size is checked first, so a dump past the limit throws before its larger capacity is
        // charged.
        if (output_.size() > maximumLength_) {
            tooLong(maximumLength_);
        }
        // The charge changes only when the capacity does, and covers the capacity plus one byte.
        if (output_.capacity() != counted_) [[unlikely]] {
            charge_.resize(output_.capacity() + 1);
            counted_ = output_.capacity();
        }
    }

    // A reference, so the options must outlive the Writer.
    const JSON::DumpsOptions& options_;
    std::size_t maximumLength_;
    std::string itemSeparator_;
    std::string keySeparator_;
    std::string output_;
    // The capacity that charge_ was last sized for.
    std::size_t counted_ = 0;
    StorageCharge charge_;
};

}  // namespace

JSON::Serializer JSON::Serializer::custom(CustomFunction function) {
    return Serializer(Kind::custom, std::move(function));
}

// A custom function receives no maximumLength, so the limit is not applied to its result here.
std::string JSON::Serializer::dumps(const Value& value, const DumpsOptions& options,
                                    std::size_t maximumLength) const {
    switch (kind_) {
        case Kind::custom:
            return custom_(value, options);
        case Kind::htmlSafe:
            return JSON::htmlSafeDumps(value, options, maximumLength);
        case Kind::standard:
            break;
    }
    return JSON::dumps(value, options, maximumLength);
}

std::string JSON::dumps(const Value& value, const DumpsOptions& options,
                        std::size_t maximumLength) {
    Writer writer(options, maximumLength);
    writer.write(value, 0);
    return writer.take();
}

// The standard dump is already within the limit. Each character of it is checked before being
// appended, so `out` passes the limit by at most one escape of six bytes before the next check
// throws; the final check covers the last character.
std::string JSON::htmlSafeDumps(const Value& value, const DumpsOptions& options,
                                std::size_t maximumLength) {
    const std::string text = dumps(value, options, maximumLength);
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Each escape grows the text six times over: stopped at the limit, not after.
        if (out.size() > maximumLength) {
            tooLong(maximumLength);
        }
        switch (c) {
            case '<':
                out.append("\\u003c");
                break;
            case '>':
                out.append("\\u003e");
                break;
            case '&':
                out.append("\\u0026");
                break;
            case '\'':
                out.append("\\u0027");
                break;
            default:
                out.push_back(c);
        }
    }
    if (out.size() > maximumLength) {
        tooLong(maximumLength);
    }
    return out;
}

// Gives the same text that a JSON dump writes for the double.
std::string JSON::pythonRepr(double value) {
    std::string out;
    numbertext::appendJSONDouble(out, value);
    return out;
}

}  // namespace templates
