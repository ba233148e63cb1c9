/*
 * Filters that transform text: case mapping, trimming, replacement, padding, indentation,
 * truncation, word wrapping, word counting, %s formatting, conversion to string and file-size
 * formatting. Replacement is also offered as builtins::replaceOccurrences. A string argument is
 * usually read where it is, and other values are printed with textOfValue first. Output that can
 * grow is built in a TextBuilder capped at the scope's maximumTextLength. Replace, center and
 * indent work out the final size first, so that an oversized result fails before memory is taken.
 * Text is walked by character or scalar with the unicode helpers, not by listing them.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "BuiltinSupport.h"
#include "LimitErrors.h"
#include "TextBuilder.h"
#include "templates/Filters.h"
#include "templates/TemplateError.h"
#include "templates/Unicode.h"

namespace templates {

namespace {

// replaceOccurrences() over the texts and the canonical forms (`form` of the text, `old` of what
// is replaced; the form is not read when `old` is empty).
std::string replacedText(std::string_view text, std::string_view form, std::string_view old,
                         std::string_view replacement, std::optional<std::int64_t> limit,
                         std::size_t maximumLength) {
    // With no limit, every match is replaced. With limit n, at most n are; zero or a negative
    // limit replaces nothing.
    const auto mayReplace = [&](std::int64_t made) { return !limit || made < *limit; };
    TextBuilder out(maximumLength);
    std::int64_t made = 0;
    // An empty `old` inserts the replacement before each character and once at the end. For "ab"
    // with "-" that gives "-a-b-", or "-a-b" with limit 2.
    if (old.empty()) {
        // What the insertions add is worked out first, so that a result past the limit fails
        // before anything is built.
        std::uint64_t matches = unicode::characterCount(text) + 1;
        if (limit) {
            matches = std::min<std::uint64_t>(
                matches, static_cast<std::uint64_t>(std::max<std::int64_t>(*limit, 0)));
        }
        std::uint64_t added = 0;
        // The three tests bound text.size() + added by the maximum without any sum that could
        // overflow. A result past it raises the text-length error, by checking one past the
        // maximum.
        if (__builtin_mul_overflow(matches, replacement.size(), &added) || added > maximumLength ||
            text.size() > maximumLength - added) {
            checkTextLength(maximumLength + 1, RenderLimits{.maximumTextLength = maximumLength});
        }
        out.reserve(text.size() + added);
        // The characters are visited in one pass rather than listed: a list of them takes
        // sixteen bytes for each.
        unicode::forEachCharacter(text, [&](std::string_view character) {
            if (mayReplace(made)) {
                out.append(replacement);
                ++made;
            }
            out.append(character);
            return true;
        });
        if (mayReplace(made)) {
            out.append(replacement);
        }
        return out.take();
    }
    // The builder fails once the result outgrows the limit.
    std::size_t kept = 0;
    // A limit of zero or less skips the search entirely and returns the text unchanged.
    if (mayReplace(made)) {
        unicode::forEachCanonicalOccurrence(text, form, old,
                                            [&](std::size_t start, std::size_t end) {
                                                out.append(text.substr(kept, start - kept));
                                                out.append(replacement);
                                                kept = end;
                                                // The callback's result tells the search whether one
                                                // more replacement is still allowed.
                                                return mayReplace(++made);
                                            });
    }
    out.append(text.substr(kept));
    return out.take();
}

}  // namespace

namespace builtins {

std::string replaceOccurrences(const Value& text, const Value& old, std::string_view replacement,
                               std::optional<std::int64_t> limit, std::size_t maximumLength) {
    // Both text and old must be strings. An empty old needs no canonical forms.
    if (old.asString().empty()) {
        return replacedText(text.asString(), {}, {}, replacement, limit, maximumLength);
    }
    std::string textScratch;
    std::string oldScratch;
    return replacedText(text.asString(), text.canonicalText(textScratch),
                        old.canonicalText(oldScratch), replacement, limit, maximumLength);
}

}  // namespace builtins

namespace {

using builtins::bindAfterValue;
using builtins::intOr;
using builtins::textOfValue;

// One element because a C++ array cannot be empty; `none` is the empty parameter list for filters
// that take only the value.
const std::string noParameters[1];
const std::span<const std::string> none(noParameters, 0);

Value mapped(const Filters::Args& args, const KeywordValues& kwargs,
             std::string (*mapping)(std::string_view)) {
    bindAfterValue(args, kwargs, none);
    if (!args.empty() && args.front().isString()) {
        return Value(mapping(args.front().asString()));  // read where it is, not copied first
    }
    return Value(mapping(textOfValue(args)));
}

// The first character is upper-cased and the rest lower-cased: "hELLO" gives "Hello", and empty
// text gives "".
std::string capitalizedText(std::string_view text) {
    const std::string_view first = unicode::characterRange(text, 0, 1);
    return unicode::uppercased(first) + unicode::lowercased(text.substr(first.size()));
}

}  // namespace

Value Filters::upper(const Args& args, const KeywordValues& kwargs, const Scope&) {
    return mapped(args, kwargs, unicode::uppercased);
}

Value Filters::lower(const Args& args, const KeywordValues& kwargs, const Scope&) {
    return mapped(args, kwargs, unicode::lowercased);
}

Value Filters::capitalize(const Args& args, const KeywordValues& kwargs, const Scope&) {
    return mapped(args, kwargs, capitalizedText);
}

Value Filters::title(const Args& args, const KeywordValues& kwargs, const Scope&) {
    return mapped(args, kwargs, unicode::capitalizedWords);
}

Value Filters::trim(const Args& args, const KeywordValues& kwargs, const Scope&) {
    static const std::string parameters[] = {"chars"};
    static const ArgumentDefaults defaults{{"chars", Value()}};
    const BoundArguments bound = bindAfterValue(args, kwargs, parameters, defaults);
    // A text argument is read in place, and given back as it is when nothing is trimmed.
    const bool givenText = !args.empty() && args.front().isString();
    const std::string printed = givenText ? std::string() : textOfValue(args);
    const std::string_view text = givenText ? std::string_view(args.front().asString()) : printed;
    const Value& chars = bound.at(0);
    std::string_view result;
    // A non-empty chars string trims any of its scalars from both ends, so "xxhixx" with "x" gives
    // "hi". Otherwise whitespace and line breaks are trimmed.
    if (chars.isString() && !chars.asString().empty()) {
        const unicode::ScalarSet set(chars.asString());
        result = unicode::trimmed(
            text, [&set](char32_t c) { return set.contains(c); }, true, true);
    } else {
        result = unicode::trimmed(text, unicode::isSpaceOrLineBreak, true, true);
    }
    // Trimming only removes text, so an unchanged size means nothing was trimmed.
    if (givenText && result.size() == text.size()) {
        return args.front();
    }
    return Value(std::string(result));
}

Value Filters::replace(const Args& args, const KeywordValues& kwargs, const Scope& env) {
    static const std::string parameters[] = {"old", "new", "count"};
    static const ArgumentDefaults defaults{{"count", Value()}};
    const BoundArguments bound = bindAfterValue(args, kwargs, parameters, defaults);
    // Texts are read where they are, with the canonical forms they keep.
    const Value text =
        !args.empty() && args.front().isString() ? args.front() : Value(textOfValue(args));
    // A non-text old or new is printed to text, and count limits replacements only when it is an
    // int: replace("aaa", "a", "b", 2) gives "bba".
    const Value old = bound.at(0).isString() ? bound.at(0) : Value(bound.at(0).description());
    const std::string replacement = bound.at(1).description();
    std::optional<std::int64_t> limit;
    if (bound.at(2).isInt()) {
        limit = bound.at(2).asInt();
    }
    return Value(builtins::replaceOccurrences(text, old, replacement, limit,
                                              builtins::limitsOf(env).maximumTextLength));
}

Value Filters::center(const Args& args, const KeywordValues& kwargs, const Scope& env) {
    static const std::string parameters[] = {"width"};
    const BoundArguments bound = bindAfterValue(args, kwargs, parameters);
    if (!bound.at(0).isInt()) {
        throw TemplateError::runtime("center filter requires width parameter");
    }
    const std::string text = textOfValue(args);
    const auto count = static_cast<std::int64_t>(unicode::characterCount(text));
    // Width is measured in characters. A width that does not exceed the text's character count
    // returns the text unchanged.
    const std::int64_t padding = bound.at(0).asInt() - count;
    if (padding < 1) {
        return Value(text);
    }
    const std::size_t maximumLength = builtins::limitsOf(env).maximumTextLength;
    // A width far past any text the limits allow is rejected before any size is computed from it.
    if (static_cast<std::uint64_t>(padding) > maximumLength) {
        throw TemplateError::runtime("center filter width is too large");
    }
    checkTextLength(text.size() + static_cast<std::size_t>(padding), builtins::limitsOf(env));
    // The odd space goes on the right: "ab" at width 7 has padding 5, with 2 spaces before and 3
    // after.
    const auto left = static_cast<std::size_t>(padding / 2);
    const auto right = static_cast<std::size_t>(padding) - left;
    TextBuilder out(maximumLength);
    out.reserve(text.size() + static_cast<std::size_t>(padding));
    out.append(left, ' ');
    out.append(text);
    out.append(right, ' ');
    return Value(out.take());
}

Value Filters::indent(const Args& args, const KeywordValues& kwargs, const Scope& env) {
    static const std::string parameters[] = {"width", "first", "blank"};
    static const ArgumentDefaults defaults{
        {"width", Value(4)}, {"first", Value(false)}, {"blank", Value(false)}};
    if (args.empty() || !args.front().isString()) {
        return Value("");
    }
    const BoundArguments bound = bindAfterValue(args, kwargs, parameters, defaults);
    const Value& width = bound.at(0);
    const RenderLimits& limits = builtins::limitsOf(env);
    std::string indentation = "    ";
    // An int width gives that many spaces, and zero or less gives none. A string width is used as
    // the indentation itself, and anything else keeps four spaces.
    if (width.isInt()) {
        // As center: a width no text could reach is the template's error.
        if (width.asInt() > 0 &&
            static_cast<std::uint64_t>(width.asInt()) > limits.maximumTextLength) {
            throw TemplateError::runtime("indent filter width is too large");
        }
        indentation.assign(static_cast<std::size_t>(std::max<std::int64_t>(width.asInt(), 0)), ' ');
    } else if (width.isString()) {
        indentation = width.asString();
    }
    const bool indentFirst = bound.at(1).isTruthy();
    const bool blank = bound.at(2).isTruthy();
    const std::string& text = args.front().asString();
    // Every line may gain the indentation: bound the result before building it.
    std::uint64_t lines =
        1 + static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    std::uint64_t added = 0;
    if (__builtin_mul_overflow(lines, indentation.size(), &added) ||
        added > limits.maximumTextLength || text.size() > limits.maximumTextLength - added) {
        checkTextLength(limits.maximumTextLength + 1, limits);
    }
    TextBuilder out(limits.maximumTextLength);
    out.reserve(text.size() + added);
    std::size_t start = 0;
    bool firstLine = true;
    while (true) {
        // A CR LF pair is one character and does not end a line.
        std::size_t end = start;
        while (end < text.size() &&
               !(text[end] == '\n' && (end == 0 || text[end - 1] != '\r'))) {
            ++end;
        }
        const std::string_view line(text.data() + start, end - start);
        if (!firstLine) {
            out.push_back('\n');
        }
        // The first line is indented only when first is set, and empty lines only when blank is
        // set. With width 2, "a\n\nb" gives "a\n\n  b", or "a\n  \n  b" with blank.
        if ((!firstLine || indentFirst) && (!line.empty() || blank)) {
            out.append(indentation);
        }
        out.append(line);
        firstLine = false;
        // A text ending in a line break goes round once more and writes that break before an empty
        // last line, so the break is kept.
        if (end >= text.size()) {
            break;
        }
        start = end + 1;
    }
    return Value(out.take());
}

Value Filters::truncate(const Args& args, const KeywordValues& kwargs, const Scope&) {
    static const std::string parameters[] = {"length", "killwords", "end", "leeway"};
    static const ArgumentDefaults defaults{{"length", Value(255)},
                                           {"killwords", Value(false)},
                                           {"end", Value("...")},
                                           {"leeway", Value(5)}};
    if (args.empty() || !args.front().isString()) {
        return Value("");
    }
    const BoundArguments bound = bindAfterValue(args, kwargs, parameters, defaults);
    // Length and leeway below zero count as zero, and non-int values take the defaults 255 and 5.
    const std::int64_t length = std::max<std::int64_t>(intOr(bound.at(0), 255), 0);
    const bool killwords = bound.at(1).isTruthy();
    const std::string end = bound.at(2).isString() ? bound.at(2).asString() : "...";
    const std::int64_t leeway = std::max<std::int64_t>(intOr(bound.at(3), 5), 0);
    const std::string& text = args.front().asString();
    // Counted and cut in passes over the text, without a list of its characters or scalars,
    // which would take many times its size.
    const auto count = static_cast<std::int64_t>(unicode::characterCount(text));
    // The text is kept whole while it fits in length plus leeway: with length 10 and leeway 5, 15
    // characters stay and 16 are cut.
    if (length > count || length + leeway >= count) {
        return args.front();
    }
    std::string_view prefix = unicode::characterRange(text, 0, static_cast<std::size_t>(length));
    // Without killwords the cut moves back to the last whitespace in the prefix, which is dropped.
    // "hello world foo" with length 10 and leeway 0 gives "hello...". A prefix with no whitespace
    // is kept whole.
    if (!killwords) {
        std::optional<std::size_t> lastSpace;
        for (std::size_t at = 0; at < prefix.size();) {
            const unicode::Scalar scalar = unicode::scalarAt(prefix, at);
            if (unicode::isSpaceOrLineBreak(scalar.value)) {
                lastSpace = at;
            }
            at += scalar.length;
        }
        if (lastSpace) {
            prefix = prefix.substr(0, *lastSpace);
        }
    }
    return Value(std::string(prefix) + end);
}

Value Filters::wordwrap(const Args& args, const KeywordValues& kwargs, const Scope& env) {
    static const std::string parameters[] = {"width", "break_long_words", "wrapstring",
                                             "break_on_hyphens"};
    static const ArgumentDefaults defaults{{"width", Value(79)},
                                           {"break_long_words", Value(true)},
                                           {"wrapstring", Value()},
                                           {"break_on_hyphens", Value(true)}};
    if (args.empty() || !args.front().isString()) {
        return Value("");
    }
    const BoundArguments bound = bindAfterValue(args, kwargs, parameters, defaults);
    // Width is at least 1, and the wrap string defaults to "\n" when it is not a string.
    const auto width = static_cast<std::size_t>(std::max<std::int64_t>(intOr(bound.at(0), 79), 1));
    const bool breakLong = bound.at(1).isTruthy();
    const std::string wrap = bound.at(2).isString() ? bound.at(2).asString() : "\n";
    const bool breakHyphens = bound.at(3).isTruthy();
    const auto isLineBreak = [](char32_t c) {
        return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
    };
    // Written as it goes, each paragraph and word a view into the text: a list of its lines,
    // words or scalars would take many times the text's size.
    TextBuilder out(builtins::limitsOf(env).maximumTextLength);
    bool anyLine = false;
    bool lineOpen = false;
    std::size_t lineLength = 0;
    // A piece joins the open line after one space when it still fits the width. Otherwise it
    // starts a new line, which is preceded by the wrap string unless it is the first line of the
    // output.
    const auto place = [&](std::string_view piece, std::size_t pieceLength) {
        if (lineOpen && lineLength + 1 + pieceLength <= width) {
            out.push_back(' ');
            out.append(piece);
            lineLength += 1 + pieceLength;
            return;
        }
        if (anyLine) {
            out.append(wrap);
        }
        out.append(piece);
        anyLine = true;
        lineOpen = true;
        lineLength = pieceLength;
    };
    // A piece longer than the width, in pieces of `width` characters.
    const auto placeInPieces = [&](std::string_view part) {
        if (unicode::isAscii(part)) {
            // No line breaks inside a word, so every byte is a character.
            for (std::size_t i = 0; i < part.size(); i += width) {
                const std::string_view piece = part.substr(i, width);
                place(piece, piece.size());
            }
            return;
        }
        std::size_t pieceStart = 0;
        std::size_t offset = 0;
        std::size_t inPiece = 0;
        unicode::forEachCharacter(part, [&](std::string_view character) {
            offset += character.size();
            if (++inPiece == width) {
                place(part.substr(pieceStart, offset - pieceStart), inPiece);
                pieceStart = offset;
                inPiece = 0;
            }
            return true;
        });
        if (inPiece > 0) {
            place(part.substr(pieceStart), inPiece);
        }
    };
    // A word longer than the width is broken only with break_long_words. Each part that is still
    // too long is cut into pieces of width characters: "abcdefghijk" at width 5 becomes "abcde",
    // "fghij", "k".
    const auto placeWord = [&](std::string_view word) {
        const std::size_t count = unicode::characterCount(word);
        if (!breakLong || count <= width) {
            place(word, count);
            return;
        }
        const auto placePart = [&](std::string_view part) {
            const std::size_t partCount = unicode::characterCount(part);
            if (partCount > width) {
                placeInPieces(part);
            } else if (!part.empty()) {
                place(part, partCount);
            }
        };
        // With break_on_hyphens, the word is split after each hyphen, and the hyphen stays with
        // the part before it.
        if (breakHyphens && word.find('-') != std::string_view::npos) {
            std::size_t start = 0;
            std::size_t dash;
            while ((dash = word.find('-', start)) != std::string_view::npos) {
                placePart(word.substr(start, dash + 1 - start));
                start = dash + 1;
            }
            placePart(word.substr(start));
        } else {
            placePart(word);
        }
    };
    const std::string_view text = args.front().asString();
    std::size_t wordStart = 0;
    for (std::size_t at = 0; at < text.size();) {
        const unicode::Scalar scalar = unicode::scalarAt(text, at);
        const std::size_t next = at + scalar.length;
        const bool lineBreak = isLineBreak(scalar.value);
        // Runs of separators give no empty words. A line break also closes the line, so the next
        // word starts a new one; blank lines leave nothing of their own.
        if (lineBreak || unicode::isSpaceOrLineBreak(scalar.value)) {
            if (at > wordStart) {
                placeWord(text.substr(wordStart, at - wordStart));
            }
            wordStart = next;
            if (lineBreak) {
                lineOpen = false;  // the paragraph ends
            }
        }
        at = next;
    }
    if (text.size() > wordStart) {
        placeWord(text.substr(wordStart));
    }
    return Value(out.take());
}

Value Filters::wordcount(const Args& args, const KeywordValues& kwargs, const Scope&) {
    bindAfterValue(args, kwargs, none);
    // Each step from a separator, or from the start, into a non-separator begins a word: "  a b
    // c" counts 3.
    std::int64_t count = 0;
    bool inWord = false;
    for (const auto& scalar : unicode::scalars(textOfValue(args))) {
        const bool separator = unicode::isSpaceOrLineBreak(scalar.value);
        if (!separator && !inWord) {
            ++count;
        }
        inWord = !separator;
    }
    return Value(count);
}

Value Filters::format(const Args& args, const KeywordValues& kwargs, const Scope& env) {
    bindAfterValue(args, kwargs, none);
    const std::string text = textOfValue(args);
    // Without arguments to substitute, the text comes back as printed.
    if (args.size() < 2) {
        return Value(text);
    }
    const std::size_t maximumLength = builtins::limitsOf(env).maximumTextLength;
    TextBuilder out(maximumLength);
    std::string piece;
    std::size_t cursor = 1;
    std::size_t plain = 0;  // the start of the bytes not yet written
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only "%s" is replaced, by the next argument in order. Any other "%x" pair, "%%"
        // included, is stepped over whole and left as it is. Once the arguments run out, the rest
        // stays literal: format("%s is %d and %s", "x", "y") gives "x is %d and y".
        if (text[i] != '%' || cursor >= args.size() || i + 1 == text.size()) {
            continue;
        }
        if (text[i + 1] == 's') {
            out.append(std::string_view(text).substr(plain, i - plain));
            const Value& argument = args[cursor++];
            if (argument.isString()) {
                out.append(argument.asString());
            } else {
                piece.clear();
                argument.appendDescription(piece, maximumLength);
                out.append(piece);
            }
            plain = i + 2;
        }
        ++i;
    }
    out.append(std::string_view(text).substr(plain));
    return Value(out.take());
}

Value Filters::string(const Args& args, const KeywordValues& kwargs, const Scope& env) {
    if (args.empty()) {
        return Value("");
    }
    bindAfterValue(args, kwargs, none);
    // A string is returned as it is. Any other value is printed, bounded by the maximum text
    // length.
    if (args.front().isString()) {
        return args.front();
    }
    std::string text;
    args.front().appendDescription(text, builtins::limitsOf(env).maximumTextLength);
    return Value(std::move(text));
}

Value Filters::filesizeformat(const Args& args, const KeywordValues& kwargs, const Scope&) {
    static const std::string parameters[] = {"binary"};
    static const ArgumentDefaults defaults{{"binary", Value(false)}};
    if (args.empty()) {
        return Value("");
    }
    const BoundArguments bound = bindAfterValue(args, kwargs, parameters, defaults);
    if (!args.front().isNumber()) {
        return Value("");
    }
    const double size = args.front().asNumber();
    const bool binary = bound.at(0).isTruthy();
    const double base = binary ? 1024.0 : 1000.0;
    // Non-numbers and infinite or NaN sizes give "".
    if (!std::isfinite(size)) {
        return Value("");
    }
    // Sizes below one unit, negative ones included, print as whole bytes; the clamp keeps the cast
    // within the int64 range.
    if (size < base) {
        return Value(fmt::format("{} Bytes", static_cast<std::int64_t>(
                                                 std::clamp(size, -9.2e18, 9.2e18))));
    }
    // The exponent is the integer part of the base-`base` logarithm, kept within 1..8. 1500 gives
    // "1.5 kB", 1536 in binary gives "1.5 KiB", and 3e6 gives "3.0 MB". Sizes past the eighth unit
    // stay on it with a larger number.
    const int exponent =
        std::clamp(static_cast<int>(std::log(size) / std::log(base)), 1, 8);
    const char unit = (binary ? "KMGTPEZY" : "kMGTPEZY")[exponent - 1];
    return Value(fmt::format("{:.1f} {}{}", size / std::pow(base, exponent), unit,
                             binary ? "iB" : "B"));
}

}  // namespace templates
