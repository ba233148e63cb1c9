#pragma once

// The one way JSON is read in this program. The reader hands every number over as its text, and
// one conversion (exact, correctly rounded) turns it into a value: the reader's own conversion
// reads outside its tables and shifts past the word size on inputs such as
// 0.0000000000000000000000000000e5, and every file and answer read here comes from elsewhere.

#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/stream.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vevidocore/JSONTypes.h"

namespace vevidocore::json {

// A JSON number's value: a whole number spelt without fraction or exponent in the signed (or
// else the unsigned) 64-bit range is an integer, every other number a double (beyond its range an
// infinity or a signed zero). "NaN", "Infinity" and "Inf" (with a sign) are read as well, for the
// readers that let them through.
using Number = std::variant<std::int64_t, std::uint64_t, double>;

// None for text that is not a number.
std::optional<Number> convertNumber(std::string_view text);

// The deepest nesting of arrays and objects any reader of this program takes: far past any real
// file, and a bound on every walk over what was read.
inline constexpr std::size_t maximumDepth = 512;

// How a reading went: the reader's own result, and the limit of this program's that stopped it
// when one did.
class ParseResult : public rapidjson::ParseResult {
public:
    enum class Limit { none, depth, memory };

    ParseResult() = default;
    ParseResult(rapidjson::ParseResult result, Limit limit, std::size_t memoryBound = 0)
        : rapidjson::ParseResult(result), limit_(limit), memoryBound_(memoryBound) {}

    Limit limit() const noexcept { return limit_; }
    // What stopped the reading: the reader's own message, or the limit the text went past.
    std::string message() const;

private:
    Limit limit_ = Limit::none;
    std::size_t memoryBound_ = 0;
};

// Forwards a reader's events to `Handler`, numbers as the conversion above gives them, and stops
// at nesting deeper than maximumDepth.
template <class Handler>
class Checking {
public:
    explicit Checking(Handler& handler) : handler_(handler) {}

    bool tooDeep() const noexcept { return tooDeep_; }

    bool Null() { return handler_.Null(); }
    bool Bool(bool b) { return handler_.Bool(b); }
    bool Int(int i) { return handler_.Int(i); }
    bool Uint(unsigned u) { return handler_.Uint(u); }
    bool Int64(std::int64_t i) { return handler_.Int64(i); }
    bool Uint64(std::uint64_t u) { return handler_.Uint64(u); }
    bool Double(double d) { return handler_.Double(d); }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
        const std::optional<Number> number = convertNumber(std::string_view(text, length));
        if (!number) {
            return false;
        }
        if (const auto* i = std::get_if<std::int64_t>(&*number)) {
            return handler_.Int64(*i);
        }
        if (const auto* u = std::get_if<std::uint64_t>(&*number)) {
            return handler_.Uint64(*u);
        }
        return handler_.Double(std::get<double>(*number));
    }
    bool String(const char* text, rapidjson::SizeType length, bool copy) {
        return handler_.String(text, length, copy);
    }
    bool StartObject() { return enter() && handler_.StartObject(); }
    bool Key(const char* text, rapidjson::SizeType length, bool copy) {
        return handler_.Key(text, length, copy);
    }
    bool EndObject(rapidjson::SizeType members) {
        --depth_;
        return handler_.EndObject(members);
    }
    bool StartArray() { return enter() && handler_.StartArray(); }
    bool EndArray(rapidjson::SizeType elements) {
        --depth_;
        return handler_.EndArray(elements);
    }

private:
    bool enter() {
        if (depth_ == maximumDepth) {
            tooDeep_ = true;
            return false;
        }
        ++depth_;
        return true;
    }

    Handler& handler_;
    std::size_t depth_ = 0;
    bool tooDeep_ = false;
};

// Parse flags that ask the reader to hand numbers over as text; full precision means nothing
// then and is dropped.
constexpr unsigned textNumberFlags(unsigned flags) {
    return (flags & ~static_cast<unsigned>(rapidjson::kParseFullPrecisionFlag)) |
           rapidjson::kParseNumbersAsStringsFlag;
}

template <unsigned Flags, class Stream, class Handler>
ParseResult parseStream(Stream& stream, Handler& handler) {
    Checking<Handler> checking(handler);
    Reader reader;
    const rapidjson::ParseResult result = reader.Parse<textNumberFlags(Flags)>(stream, checking);
    return ParseResult(result,
                       checking.tooDeep() ? ParseResult::Limit::depth : ParseResult::Limit::none);
}

// Reads `text` into `handler`'s events. `stoppedAt`, when given, receives the offset at which
// reading stopped (the reader takes a NUL byte for the end of its input).
template <unsigned Flags, class Handler>
ParseResult parse(std::string_view text, Handler& handler, std::size_t* stoppedAt = nullptr) {
    rapidjson::MemoryStream stream(text.data(), text.size());
    const ParseResult result = parseStream<Flags>(stream, handler);
    if (stoppedAt != nullptr) {
        *stoppedAt = stream.Tell();
    }
    return result;
}

// The same, reading text that the caller gives up: strings are decoded where they lie in it
// rather than gathered on the reader's stack, which a text of one long string would double.
template <unsigned Flags, class Handler>
ParseResult parseInPlace(std::string& text, Handler& handler, std::size_t* stoppedAt = nullptr) {
    rapidjson::InsituStringStream stream(text.data());
    const ParseResult result = parseStream<Flags | rapidjson::kParseInsituFlag>(stream, handler);
    if (stoppedAt != nullptr) {
        *stoppedAt = stream.Tell();
    }
    return result;
}

namespace detail {

// What a byte is to skim(): white space and ":" are passed over; anything not named here belongs
// to a number or literal.
enum class SkimClass : unsigned char { scalar, blank, comma, open, close, quote };

inline constexpr auto skimClasses = [] {
    std::array<SkimClass, 256> classes{};
    for (unsigned char c : {' ', '\t', '\n', '\r', ':'}) {
        classes[c] = SkimClass::blank;
    }
    classes[','] = SkimClass::comma;
    classes['['] = classes['{'] = SkimClass::open;
    classes[']'] = classes['}'] = SkimClass::close;
    classes['"'] = SkimClass::quote;
    return classes;
}();

// The length of a string's text with its escapes decoded, from the text between its quotes as
// written: an escape gives one byte, but \uXXXX the UTF-8 length of its character, two bytes
// for each half of a surrogate pair. Exact for any string the reader takes.
std::size_t decodedLength(std::string_view written);

}  // namespace detail

// Reads the structure of `text` into `handler`'s events in a fraction of the time reading it
// takes, checking nothing of it but its brackets and quotes: every string reaches Key or String
// with no text and its decoded length, every number or literal reaches Null. On the part of a
// text that the reader takes (up to where it would stop) these are the reader's events but for
// the numbers' and literals' values, so a handler that reckons up what reading would take knows
// it of a document before anything of it is read. Returns true when the whole text went
// through, and false when the handler stopped the skim, the nesting went deeper than
// maximumDepth, or a bracket or quote is left open or unmatched; `stoppedAt`, when given,
// receives the end of the text or the offset of what it stopped at.
template <class Handler>
bool skim(std::string_view text, Handler& handler, std::size_t* stoppedAt = nullptr) {
    using detail::SkimClass;
    const auto classOf = [](char c) { return detail::skimClasses[static_cast<unsigned char>(c)]; };
    std::vector<bool> inObject;  // per open container
    bool keyNext = false;
    const char* at = text.data();
    const char* const end = at + text.size();
    const auto stop = [&](const char* where) {
        if (stoppedAt != nullptr) {
            *stoppedAt = static_cast<std::size_t>(where - text.data());
        }
        return false;
    };
    while (at != end) {
        const char* const token = at;
        switch (classOf(*at)) {
            case SkimClass::blank: {
                // Indentation a word at a time: descriptions are written with much of it (a line
                // break, then blanks), and the tokenizer loader blanks out the tables it reads
                // itself.
                constexpr std::uint64_t spaces = 0x2020202020202020;
                ++at;
                for (std::uint64_t word; end - at >= 8;) {
                    std::memcpy(&word, at, 8);
                    if (const std::uint64_t other = word ^ spaces; other != 0) {
                        // The first byte in memory that is not a blank.
                        at += std::endian::native == std::endian::little
                                  ? std::countr_zero(other) / 8
                                  : std::countl_zero(other) / 8;
                        break;
                    }
                    at += 8;
                }
                while (at != end && classOf(*at) == SkimClass::blank) {
                    ++at;
                }
                break;
            }
            case SkimClass::comma:
                keyNext = !inObject.empty() && inObject.back();
                ++at;
                break;
            case SkimClass::open: {
                const bool object = *at++ == '{';
                if (inObject.size() == maximumDepth ||
                    !(object ? handler.StartObject() : handler.StartArray())) {
                    return stop(token);
                }
                inObject.push_back(object);
                keyNext = object;
                break;
            }
            case SkimClass::close: {
                const bool object = *at++ == '}';
                if (inObject.empty() || inObject.back() != object ||
                    !(object ? handler.EndObject(0) : handler.EndArray(0))) {
                    return stop(token);
                }
                inObject.pop_back();
                keyNext = false;
                break;
            }
            case SkimClass::quote: {
                const char* const start = ++at;
                // The closing quote is the first one after an even run of backslashes.
                for (;;) {
                    at = static_cast<const char*>(
                        std::memchr(at, '"', static_cast<std::size_t>(end - at)));
                    if (at == nullptr) {
                        return stop(token);
                    }
                    const char* run = at;
                    while (run != start && run[-1] == '\\') {
                        --run;
                    }
                    if ((at - run) % 2 == 0) {
                        break;
                    }
                    ++at;
                }
                const std::string_view written(start, static_cast<std::size_t>(at++ - start));
                const std::size_t length = written.find('\\') != std::string_view::npos
                                               ? detail::decodedLength(written)
                                               : written.size();
                if (length > std::numeric_limits<rapidjson::SizeType>::max()) {
                    return stop(token);
                }
                const auto size = static_cast<rapidjson::SizeType>(length);
                if (!(keyNext ? handler.Key(nullptr, size, false)
                              : handler.String(nullptr, size, false))) {
                    return stop(token);
                }
                keyNext = false;
                break;
            }
            case SkimClass::scalar:
                while (++at != end && classOf(*at) == SkimClass::scalar) {
                }
                if (!handler.Null()) {
                    return stop(token);
                }
                break;
        }
    }
    if (!inObject.empty()) {
        return stop(end);
    }
    if (stoppedAt != nullptr) {
        *stoppedAt = text.size();
    }
    return true;
}

// The most memory the values of a document read from `textBytes` bytes may take: twice the text
// (so that with the text itself a reading holds at most three times its size), at least enough
// for any real description and never so much that a file at the size bound of model files
// (128 MiB) costs more than 300 MB in all.
constexpr std::size_t documentMemoryBound(std::size_t textBytes) {
    constexpr std::size_t floor = std::size_t{16} << 20;
    constexpr std::size_t ceiling = std::size_t{112} << 20;
    return std::max(floor, std::min(2 * textBytes, ceiling));
}

// Passes a reader's events on to a document while reckoning up what the document will take
// (its values, its texts, the stack on which it gathers the open containers, the reader's stack
// for the longest text, and the name table that keepLastOfRepeatedNames uses afterwards), and
// stops it past `bound` bytes.
class MemoryBounded {
public:
    MemoryBounded(Document& document, std::size_t bound) : document_(document), bound_(bound) {}

    bool exceeded() const noexcept { return exceeded_; }

    bool Null() { return value() && document_.Null(); }
    bool Bool(bool b) { return value() && document_.Bool(b); }
    bool Int(int i) { return value() && document_.Int(i); }
    bool Uint(unsigned u) { return value() && document_.Uint(u); }
    bool Int64(std::int64_t i) { return value() && document_.Int64(i); }
    bool Uint64(std::uint64_t u) { return value() && document_.Uint64(u); }
    bool Double(double d) { return value() && document_.Double(d); }
    bool String(const char* text, rapidjson::SizeType length, bool copy) {
        return this->text(length) && document_.String(text, length, copy);
    }
    bool Key(const char* text, rapidjson::SizeType length, bool copy) {
        return this->text(length) && document_.Key(text, length, copy);
    }
    bool StartObject() { return value() && document_.StartObject(); }
    bool StartArray() { return value() && document_.StartArray(); }
    bool EndObject(rapidjson::SizeType members) {
        // The names and values leave the stack for one block of members.
        const std::size_t bytes = std::size_t{members} * 2 * valueBytes;
        stack_ -= bytes;
        held_ += bytes;
        largestObject_ = std::max<std::size_t>(largestObject_, members);
        return fits() && document_.EndObject(members);
    }
    bool EndArray(rapidjson::SizeType elements) {
        const std::size_t bytes = std::size_t{elements} * valueBytes;
        stack_ -= bytes;
        held_ += bytes;
        return fits() && document_.EndArray(elements);
    }

private:
    static constexpr std::size_t valueBytes = sizeof(Document::ValueType);

    bool value() {
        stack_ += valueBytes;
        highestStack_ = std::max(highestStack_, stack_);
        return fits();
    }
    bool text(std::size_t length) {
        held_ += length + 1;
        longestText_ = std::max(longestText_, length);
        return value();
    }
    bool fits() {
        // Stacks grow by half again as they fill, by a reallocation that may keep the old block
        // beside the new one; the name table has at most four slots of four bytes per member of
        // the largest object, and is made once the stacks are gone.
        const std::size_t reading = (highestStack_ + longestText_) * 5 / 2;
        const std::size_t afterwards = largestObject_ * 16;
        if (held_ + std::max(reading, afterwards) > bound_) {
            exceeded_ = true;
            return false;
        }
        return true;
    }

    Document& document_;
    std::size_t bound_;
    std::size_t held_ = 0, stack_ = 0, highestStack_ = 0, longestText_ = 0, largestObject_ = 0;
    bool exceeded_ = false;
};

// Leaves one member per name in every object below `root`: a name given more than once keeps its
// first place and the value given last, as every reader of this program takes it.
void keepLastOfRepeatedNames(Document::ValueType& root);

enum class RepeatedNames {
    keepLast,  // the rule of every reader of this program
    keepAll,   // for a reader that refuses them itself, naming what is repeated
};

// Reads `text` into `document` (left null on failure) and returns how that went. A leading
// UTF-8 byte order mark is passed over; a name repeated in an object keeps its last value unless
// `repeated` asks for every member as written. Nesting deeper than maximumDepth, and values that
// would take more than documentMemoryBound() of the text's size, stop the reading.
template <unsigned Flags = rapidjson::kParseDefaultFlags>
ParseResult parse(Document& document, std::string_view text,
                  RepeatedNames repeated = RepeatedNames::keepLast) {
    rapidjson::MemoryStream bytes(text.data(), text.size());
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(bytes);
    const std::size_t bound = documentMemoryBound(text.size());
    ParseResult result;
    auto generate = [&](Document& handler) {
        MemoryBounded bounded(handler, bound);
        result = parseStream<Flags>(stream, bounded);
        if (bounded.exceeded()) {
            result = ParseResult(result, ParseResult::Limit::memory, bound);
        }
        return !result.IsError();
    };
    document.SetNull();
    document.Populate(generate);
    if (!result.IsError() && repeated == RepeatedNames::keepLast) {
        keepLastOfRepeatedNames(document);
    }
    return result;
}

}  // namespace vevidocore::json
