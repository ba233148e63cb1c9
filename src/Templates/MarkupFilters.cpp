/*
 * Implements the HTML and URL filters escape, forceescape, safe, striptags, xmlattr, urlencode and
 * urlize. Each takes the filtered value from the front of args and hands the remaining positional
 * and keyword arguments to bindAfterValue, which checks them against the filter's parameter list.
 * Output goes into a TextBuilder capped at the scope's maximumTextLength. Shared helpers escape
 * HTML (in text or attribute mode) and percent-encode bytes, and descriptionWithin prints
 * non-string values within the room the builder has left. Most filters return an empty string for
 * missing input or input of the wrong type.
 */
#include <regex>
#include <set>

#include "BuiltinSupport.h"
#include "TextBuilder.h"
#include "templates/Filters.h"
#include "templates/TemplateError.h"
#include "templates/Unicode.h"

namespace templates {

namespace {

using builtins::bindAfterValue;

// Backing storage for an empty parameter list, for filters that take no arguments; the array has
// one element because C++ allows no zero-length array, and the span covers none of it.
const std::string noParameters[1];
const std::span<const std::string> none(noParameters, 0);

template <class Text>
void appendHtmlEscaped(Text& out, std::string_view text, bool attribute = false) {
    std::size_t plain = 0;  // the start of the bytes not yet written
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string_view escape;
        switch (text[i]) {
            case '&':
                escape = "&amp;";
                break;
            case '<':
                escape = "&lt;";
                break;
            case '>':
                escape = "&gt;";
                break;
            case '"':
                escape = attribute ? "&quot;" : "&#34;";
                break;
            case '\'':
                if (!attribute) {
                    escape = "&#39;";
                }
                break;
            default:
                break;
        }
        // An empty escape means the byte stays in the pending plain run.
        if (!escape.empty()) {
            out.append(text.substr(plain, i - plain));
            out.append(escape);
            plain = i + 1;
        }
    }
    // The tail after the last escaped byte, or the whole text when nothing was escaped.
    out.append(text.substr(plain));
}

// Builds escaped text as a standalone string for urlize's attributes, which are put together
// before any TextBuilder exists; the reserve is a lower bound, since escaping only grows the text.
std::string htmlEscaped(std::string_view text, bool attribute = false) {
    std::string out;
    out.reserve(text.size());
    appendHtmlEscaped(out, text, attribute);
    return out;
}

// ASCII letters and digits plus the listed punctuation pass through; every byte of 0x80 or above
// fails, so each byte of a multi-byte UTF-8 character is percent-encoded on its own.
bool queryAllowed(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~!$&'()*+,;=:@/?").find(static_cast<char>(c)) !=
               std::string_view::npos;
}

void appendPercentEncoded(TextBuilder& out, std::string_view text, bool component) {
    static constexpr char digits[] = "0123456789ABCDEF";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // In component mode '&', '=' and '+' are also encoded, so a key or value can't be read as
        // a pair separator, a key/value split or a space.
        if (queryAllowed(byte) && !(component && (c == '&' || c == '=' || c == '+'))) {
            out.push_back(c);
        } else {
            // High nibble, then low nibble: a space (0x20) becomes "%20", and the UTF-8 bytes 0xC3
            // 0xA9 become "%C3%A9".
            const char escape[] = {'%', digits[byte >> 4], digits[byte & 0x0F]};
            out.append(std::string_view(escape, 3));
        }
    }
}

}  // namespace

// Rejects any argument besides the value, then gives the same result as forceescape.
Value Filters::escape(const Args& args, const KeywordValues& kwargs, const Scope& env) {
    bindAfterValue(args, kwargs, none);
    return forceescape(args, kwargs, env);
}

Value Filters::forceescape(const Args& args, const KeywordValues& kwargs, const Scope& env) {
    // Any non-string, including a number, becomes an empty string rather than its printed form.
    if (args.empty() || !args.front().isString()) {
        return Value("");
    }
    bindAfterValue(args, kwargs, none);
    TextBuilder out(builtins::limitsOf(env).maximumTextLength);
    appendHtmlEscaped(out, args.front().asString());
    return Value(out.take());
}

// Returns the filtered value unchanged and keeps its type; only a missing value becomes an empty
// string.
Value Filters::safe(const Args& args, const KeywordValues& kwargs, const Scope&) {
    bindAfterValue(args, kwargs, none);
    return args.empty() ? Value("") : args.front();
}

Value Filters::striptags(const Args& args, const KeywordValues& kwargs, const Scope& env) {
    if (args.empty() || !args.front().isString()) {
        return Value("");
    }
    bindAfterValue(args, kwargs, none);
    const std::string& text = args.front().asString();
    std::string stripped;
    // The first '>' after the last '<' met: a text of many '<' and no '>' is searched once, not
    // once for each.
    std::size_t close = 0;
    // Removes every "<...>" span that has at least one character between its brackets, then
    // collapses whitespace. For example, "a<b>c" finds '>' at 3 from '<' at 1 and jumps to 4,
    // giving "ac". "<>" is kept as text. Once no '>' is left, close stays npos, so every later '<'
    // is kept and no further searches are made.
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '<' && close != std::string::npos && close <= i) {
            close = text.find('>', i + 1);
        }
        if (text[i] == '<' && close != std::string::npos && close > i + 1) {
            i = close + 1;
        } else {
            stripped.push_back(text[i++]);
        }
    }
    // The words, each a view into the stripped text, joined by single spaces.
    TextBuilder out(builtins::limitsOf(env).maximumTextLength);
    const std::string_view rest = stripped;
    std::size_t wordStart = 0;
    // Appends the word from wordStart to end, with a space before it unless it is the first; empty
    // spans from runs of whitespace write nothing.
    const auto writeWord = [&](std::size_t end) {
        if (end > wordStart) {
            if (!out.empty()) {
                out.push_back(' ');
            }
            out.append(rest.substr(wordStart, end - wordStart));
        }
    };
    for (std::size_t at = 0; at < rest.size();) {
        // Decodes whole scalars, so multi-byte whitespace also splits words, and only whole
        // scalars end up in a word. For example, "  a \n b " becomes "a b".
        const unicode::Scalar scalar = unicode::scalarAt(rest, at);
        if (unicode::isSpaceOrLineBreak(scalar.value)) {
            writeWord(at);
            wordStart = at + scalar.length;
        }
        at += scalar.length;
    }
    // The last word, which no whitespace follows.
    writeWord(rest.size());
    return Value(out.take());
}

namespace {

// The printed form of a value, within the room a text being built has left; past it, the text
// limit's error.
std::string descriptionWithin(const Value& value, const TextBuilder& out,
                              std::size_t maximumLength) {
    // A string is returned whole, with no room check made here.
    if (value.isString()) {
        return value.asString();
    }
    std::string text;
    try {
        // The room left is the limit less what is already built, so a long object can't print a
        // value larger than the output could still hold.
        value.appendDescription(text, maximumLength - out.size());
    } catch (const TemplateError&) {
        // A description that fails here is turned into the text-limit error by checking a length
        // one past the limit.
        checkTextLength(maximumLength + 1, RenderLimits{.maximumTextLength = maximumLength});
    }
    return text;
}

}  // namespace

Value Filters::xmlattr(const Args& args, const KeywordValues& kwargs, const Scope& env) {
    static const std::string parameters[] = {"autospace"};
    static const ArgumentDefaults defaults{{"autospace", Value(true)}};
    // Input that is not an object gives an empty string.
    if (args.empty() || !args.front().isObject()) {
        return Value("");
    }
    const BoundArguments bound = bindAfterValue(args, kwargs, parameters, defaults);
    const std::size_t maximumLength = builtins::limitsOf(env).maximumTextLength;
    TextBuilder out(maximumLength);
    for (const auto& entry : args.front().asObject()) {
        // Null and undefined entries produce no attribute at all.
        if (entry.value.isNull() || entry.value.isUndefined()) {
            continue;
        }
        const std::string key = entry.key.stringValue();
        // Spaces, '/', '>' and '=' would end the key, the attribute or the tag, so any key
        // containing one raises a runtime error.
        if (key.find_first_of(" />=") != std::string::npos) {
            throw TemplateError::runtime("Invalid character in XML attribute key: '" + key + "'");
        }
        // Each attribute after a space, the first one too when asked to; the first space is
        // dropped at the end otherwise.
        out.push_back(' ');
        out.append(key);
        out.append("=\"");
        // The value is escaped in attribute mode. For example, {"class": "a\"b"} gives `
        // class="a&quot;b"`.
        appendHtmlEscaped(out, descriptionWithin(entry.value, out, maximumLength), true);
        out.push_back('"');
    }
    std::string text = out.take();
    // With autospace false, {"id": 1} gives `id="1"`.
    if (!bound.at(0).isTruthy() && !text.empty()) {
        text.erase(text.begin());
    }
    return Value(std::move(text));
}

// A string is encoded with '/', '?', '&', '=' and similar characters kept, so it stays usable as a
// path or a query. An object is encoded as key=value pairs joined by '&', with both sides in
// component mode: {"a": "x y", "b": 1} gives "a=x%20y&b=1". Any other type gives an empty string.
Value Filters::urlencode(const Args& args, const KeywordValues& kwargs, const Scope& env) {
    bindAfterValue(args, kwargs, none);
    if (args.empty()) {
        return Value("");
    }
    const Value& value = args.front();
    const std::size_t maximumLength = builtins::limitsOf(env).maximumTextLength;
    TextBuilder out(maximumLength);
    if (value.isString()) {
        appendPercentEncoded(out, value.asString(), false);
        return Value(out.take());
    }
    if (value.isObject()) {
        for (const auto& entry : value.asObject()) {
            // Each pair after the first is preceded by '&'; even an empty first key leaves '=' in
            // out, so the check is never fooled.
            if (!out.empty()) {
                out.push_back('&');
            }
            appendPercentEncoded(out, entry.key.stringValue(), true);
            out.push_back('=');
            appendPercentEncoded(out, descriptionWithin(entry.value, out, maximumLength), true);
        }
        return Value(out.take());
    }
    return Value("");
}

Value Filters::urlize(const Args& args, const KeywordValues& kwargs, const Scope& env) {
    static const std::string parameters[] = {"trim_url_limit", "nofollow", "target", "rel",
                                             "extra_schemes"};
    static const ArgumentDefaults defaults{{"trim_url_limit", Value()},
                                           {"nofollow", Value(false)},
                                           {"target", Value()},
                                           {"rel", Value()},
                                           {"extra_schemes", Value()}};
    if (args.empty() || !args.front().isString()) {
        return Value("");
    }
    const BoundArguments bound = bindAfterValue(args, kwargs, parameters, defaults);
    // A trim_url_limit that is not an integer, including the default, means no shortening.
    const std::optional<std::int64_t> limit =
        bound.at(0).isInt() ? std::optional(bound.at(0).asInt()) : std::nullopt;
    const bool nofollow = bound.at(1).isTruthy();
    // Extra schemes are lower-cased before they are added to the defaults, and non-string entries
    // are skipped.
    std::set<std::string> schemes{"http", "https", "mailto"};
    if (bound.at(4).isArray()) {
        for (const Value& scheme : bound.at(4).asArray()) {
            if (scheme.isString()) {
                schemes.insert(unicode::lowercased(scheme.asString()));
            }
        }
    }
    // The attribute text is the same for every link, so it is built once, with target and rel
    // escaped.
    std::string attributes;
    if (nofollow) {
        attributes += " rel=\"nofollow\"";
    }
    if (bound.at(2).isString()) {
        attributes += " target=\"" + htmlEscaped(bound.at(2).asString()) + "\"";
    }
    if (bound.at(3).isString()) {
        attributes += " rel=\"" + htmlEscaped(bound.at(3).asString()) + "\"";
    }
    TextBuilder out(builtins::limitsOf(env).maximumTextLength);
    // Writes the word, as a link when it is one. Words are views into the text and links are
    // written straight into the output: a word may be as long as the text.
    const auto writeWord = [&](std::string_view word) {
        std::size_t begin = 0;
        while (begin < word.size() && (word[begin] == '(' || word[begin] == '[')) {
            ++begin;
        }
        std::size_t end = word.size();
        while (end > begin && std::string_view(".,:;!?)]\"").find(word[end - 1]) !=
                                  std::string_view::npos) {
            --end;
        }
        const std::string_view core = word.substr(begin, end - begin);
        // A word made only of punctuation is copied unchanged.
        if (core.empty()) {
            out.append(word);
            return;
        }
        // Only the start of the word decides (its prefix, and its scheme up to the first colon
        // after any leading ones), so a long word has only its start lower-cased.
        std::string_view head = core;
        constexpr std::size_t longWord = 4096;
        if (core.size() > longWord) {
            // For a word over 4096 bytes, head is the first 16 characters, extended through the
            // scheme's colon when that colon lies further in.
            const std::size_t schemeStart = core.find_first_not_of(':');
            const std::size_t colon = schemeStart == std::string_view::npos
                                          ? std::string_view::npos
                                          : core.find(':', schemeStart);
            const std::size_t headEnd = colon == std::string_view::npos ? 0 : colon + 1;
            head = unicode::characterRange(core, 0, 16);
            if (headEnd > head.size()) {
                head = core.substr(0, headEnd);
            }
        }
        const std::string lower = unicode::lowercased(head);
        const bool http = lower.starts_with("http://") || lower.starts_with("https://");
        const bool mailto = lower.starts_with("mailto:");
        const bool www = lower.starts_with("www.");
        // Lower-casing makes and takes no '@'.
        const bool email = core.find('@') != std::string_view::npos && !http && !mailto;
        bool schemed = false;
        // The scheme is the text between any leading colons and the next colon; "ftp:host" gives
        // "ftp". With no such colon, npos is returned and the word has no scheme.
        const std::size_t colon = lower.find(':', lower.find_first_not_of(':'));
        if (colon != std::string::npos && lower.find_first_not_of(':') != std::string::npos) {
            const std::size_t start = lower.find_first_not_of(':');
            schemed = schemes.count(lower.substr(start, colon - start)) != 0;
        }
        std::string_view targetPrefix;
        if (http || mailto || www) {
            targetPrefix = email ? "mailto:" : www ? "https://" : "";
        } else if (email) {
            targetPrefix = "mailto:";
        } else if (!schemed) {
            out.append(word);
            return;
        }
        std::string_view text = core;
        bool shortened = false;
        if (limit) {
            const std::string_view kept = unicode::characterRange(
                core, 0, static_cast<std::size_t>(std::max<std::int64_t>(*limit, 0)));
            // Shortened when characters remain past the limit.
            if (kept.size() < core.size()) {
                text = kept;
                shortened = true;
            }
        }
        // The stripped leading punctuation goes before the anchor, and the trailing punctuation
        // goes after it.
        out.append(word.substr(0, begin));
        out.append("<a href=\"");
        appendHtmlEscaped(out, targetPrefix);
        appendHtmlEscaped(out, core);
        out.append("\"");
        out.append(attributes);
        out.append(">");
        appendHtmlEscaped(out, text);
        if (shortened) {
            out.append("...");
        }
        out.append("</a>");
        out.append(word.substr(end));
    };
    const std::string_view text = args.front().asString();
    std::size_t wordStart = 0;
    // Unlike striptags, each whitespace scalar is copied through verbatim, so the layout of the
    // text is kept.
    for (std::size_t at = 0; at < text.size();) {
        const unicode::Scalar scalar = unicode::scalarAt(text, at);
        if (unicode::isSpaceOrLineBreak(scalar.value)) {
            if (at > wordStart) {
                writeWord(text.substr(wordStart, at - wordStart));
            }
            out.append(text.substr(at, scalar.length));
            wordStart = at + scalar.length;
        }
        at += scalar.length;
    }
    // The final word, which no whitespace follows.
    if (text.size() > wordStart) {
        writeWord(text.substr(wordStart));
    }
    return Value(out.take());
}

}  // namespace templates
