#include "templates/Lexer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>

#include "CompileBudget.h"
#include "Operators.h"
#include "TokenStream.h"
#include "templates/TemplateError.h"
#include "templates/Unicode.h"

namespace templates {

namespace {

using Kind = Token::Kind;

// Where the bytes of a whitespace-control marker, which holds one "-", first occur in the text
// at or after `from`: the "-" is looked for, rarer in templates than the braces around it.
std::size_t findMarker(std::string_view text, std::string_view marker, std::size_t from) {
    const std::size_t dash = marker.find('-');
    for (std::size_t at = text.find('-', from + dash); at != std::string_view::npos;
         at = text.find('-', at + 1)) {
        if (at >= dash && text.compare(at - dash, marker.size(), marker) == 0) {
            return at - dash;
        }
    }
    return std::string_view::npos;
}

// A text cut into characters (extended grapheme clusters), indexed by their position.
//
// A template of tens of megabytes is cut whole, so where a character starts is kept in a bit per
// byte and the start of every 64th character, a quarter of a byte per byte, rather than a list
// of offsets, eight bytes per character; ASCII text without carriage returns, one byte per
// character, keeps nothing. Characters are mostly asked for in order, so the last offset found
// is where the next search begins when it can. The index counts against the compilation for as
// long as it is kept.
class Characters {
public:
    Characters(std::string_view text, CompileBudget& budget) : text_(text) {
        if (unicode::isAscii(text) && text.find('\r') == std::string_view::npos) {
            count_ = text.size();
            return;
        }
        // A sample per 64 characters, and no more characters than bytes.
        const std::size_t words = text.size() / 64 + 1;
        held_.emplace(budget, 2 * CompileBudget::block(words * sizeof(std::uint64_t)));
        samples_.reserve(words);
        starts_.assign(words, 0);
        std::size_t offset = 0;
        unicode::forEachCharacter(text, [&](std::string_view character) {
            if (count_ % sampleEvery == 0) {
                samples_.push_back(offset);
            }
            starts_[offset / 64] |= std::uint64_t{1} << (offset % 64);
            offset += character.size();
            ++count_;
            return true;
        });
    }

    std::size_t count() const { return count_; }
    std::string_view at(std::size_t i) const { return slice(i, i + 1); }
    // Characters [from, to) as one slice of the text.
    std::string_view slice(std::size_t from, std::size_t to) const {
        const std::size_t start = offset(from);
        return text_.substr(start, offset(to) - start);
    }
    bool is(std::size_t i, char c) const {
        if (i >= count_) {
            return false;
        }
        if (starts_.empty()) {
            return text_[i] == c;
        }
        const std::size_t start = offset(i);
        return text_[start] == c && isStart(start + 1);
    }
    bool isWhitespace(std::size_t i) const {
        const std::string_view character = at(i);
        if (character.size() == 1 && static_cast<unsigned char>(character[0]) < 0x80) {
            // The ASCII members of the property, without a call for each character.
            return character[0] == ' ' || (character[0] >= '\t' && character[0] <= '\r');
        }
        return unicode::isWhitespace(unicode::firstScalar(character));
    }
    // First position at or after i that is not whitespace.
    std::size_t skipWhitespace(std::size_t i) const {
        while (i < count() && isWhitespace(i)) {
            ++i;
        }
        return i;
    }
    // First position at or after i where the characters are the bytes of `marker`, one
    // character each; count() when there is none. The bytes are searched for, not the
    // characters.
    std::size_t find(std::string_view marker, std::size_t i) const {
        for (std::size_t at = offset(i);; ++at) {
            at = findMarker(text_, marker, at);
            if (at == std::string_view::npos) {
                return count_;
            }
            bool whole = true;
            for (std::size_t k = 0; k <= marker.size() && whole; ++k) {
                whole = starts_.empty() || isStart(at + k);
            }
            if (whole) {
                return indexAt(at);
            }
        }
    }

private:
    static constexpr std::size_t sampleEvery = 64;

    // The position of the character that starts at byte `offset`.
    std::size_t indexAt(std::size_t offset) const {
        if (starts_.empty()) {
            return offset;
        }
        // From the last sample at or before the offset, or from the last character found when
        // that lies between them: the starts in between are counted.
        const auto sample = std::upper_bound(samples_.begin(), samples_.end(), offset) - 1;
        std::size_t index = static_cast<std::size_t>(sample - samples_.begin()) * sampleEvery;
        std::size_t at = *sample;
        if (lastOffset_ <= offset && lastOffset_ > at) {
            index = lastIndex_;
            at = lastOffset_;
        }
        while (at < offset) {
            const std::size_t end = std::min(offset, (at / 64 + 1) * 64);
            std::uint64_t bits = starts_[at / 64] >> (at % 64);
            if (end - at < 64) {
                bits &= (std::uint64_t{1} << (end - at)) - 1;
            }
            index += static_cast<std::size_t>(__builtin_popcountll(bits));
            at = end;
        }
        lastIndex_ = index;
        lastOffset_ = offset;
        return index;
    }

    bool isStart(std::size_t offset) const {
        return offset >= text_.size() || ((starts_[offset / 64] >> (offset % 64)) & 1) != 0;
    }

    // Where character i starts; the text's size for i == count().
    std::size_t offset(std::size_t i) const {
        if (i >= count_) {
            return text_.size();
        }
        if (starts_.empty()) {
            return i;
        }
        std::size_t index = i / sampleEvery * sampleEvery;
        std::size_t at = samples_[i / sampleEvery];
        if (lastIndex_ <= i && lastIndex_ > index) {
            index = lastIndex_;
            at = lastOffset_;
        }
        // Character i starts at the (i - index)th set bit after `at`: whole words are counted
        // past, then the bits of the last one.
        if (std::size_t rank = i - index; rank > 0) {
            std::size_t word = (at + 1) / 64;
            std::uint64_t bits = starts_[word] & (~std::uint64_t{0} << ((at + 1) % 64));
            for (auto ones = static_cast<std::size_t>(__builtin_popcountll(bits)); ones < rank;
                 ones = static_cast<std::size_t>(__builtin_popcountll(bits))) {
                rank -= ones;
                bits = starts_[++word];
            }
            while (--rank > 0) {
                bits &= bits - 1;
            }
            at = word * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
        }
        lastIndex_ = i;
        lastOffset_ = at;
        return at;
    }

    std::string_view text_;
    std::size_t count_ = 0;
    // Empty when each byte is a character.
    std::vector<std::uint64_t> starts_;
    std::vector<std::size_t> samples_;
    mutable std::size_t lastIndex_ = 0;
    mutable std::size_t lastOffset_ = 0;
    std::optional<CompileBudget::Hold> held_;
};

// --- Whitespace control -------------------------------------------------------------------

// Each rewrite below removes characters and keeps the others in order, so it writes the text in
// place from the front: what it has written never outgrows what it has read, and no character
// still to be read is overwritten. Between the markers it looks for, it copies whole stretches.
class Rewriting {
public:
    Rewriting(std::string& text, CompileBudget& budget) : text_(text), chars_(text, budget) {}

    const Characters& chars() const { return chars_; }
    // Appends characters [from, to) of the text.
    void keep(std::size_t from, std::size_t to) { put(chars_.slice(from, to)); }
    void put(std::string_view piece) {
        if (piece.data() != text_.data() + written_) {
            std::memmove(text_.data() + written_, piece.data(), piece.size());
        }
        written_ += piece.size();
    }
    void put(char c) { text_[written_++] = c; }
    void finish() { text_.resize(written_); }

private:
    std::string& text_;
    const Characters chars_;
    std::size_t written_ = 0;
};

// "-" followed by the two characters of a closing marker, then any whitespace: the marker alone
// remains.
void trimAfterCloser(std::string& text, char first, char second, CompileBudget& budget) {
    const char marker[] = {'-', first, second};
    const std::string_view markerText(marker, sizeof marker);
    if (findMarker(text, markerText, 0) == std::string_view::npos) {
        return;
    }
    Rewriting rewriting(text, budget);
    const Characters& chars = rewriting.chars();
    std::size_t i = 0;
    while (i < chars.count()) {
        const std::size_t next = chars.find(markerText, i);
        rewriting.keep(i, next);
        if (next == chars.count()) {
            break;
        }
        rewriting.put(first);
        rewriting.put(second);
        i = chars.skipWhitespace(next + 3);
    }
    rewriting.finish();
}

bool opensAt(const Characters& chars, std::size_t i, char second) {
    return chars.is(i, '{') && chars.is(i + 1, second) && chars.is(i + 2, '-');
}

// The two rewrites of the whitespace before an opening marker "{" second "-" that look at the
// character before that whitespace:
//  - afterBrace: "{", at least one blank, the marker: one blank stays between the two braces;
//  - afterOther: any character but "{", any blanks, the marker: the character stays.
// The whitespace and the marker's "-" go.
enum class Before { afterBrace, afterOther };

void trimBeforeOpener(std::string& text, char second, Before before, CompileBudget& budget) {
    const char marker[] = {'{', second, '-'};
    const std::string_view markerText(marker, sizeof marker);
    Rewriting rewriting(text, budget);
    const Characters& chars = rewriting.chars();
    // The first marker after i. Nothing before the last character that is not whitespace ahead
    // of it can be rewritten, and the loop stops at every such character, so it goes to that
    // one at once.
    std::size_t nextMarker = 0;
    std::size_t i = 0;
    while (i < chars.count()) {
        if (nextMarker <= i) {
            nextMarker = chars.find(markerText, i + 1);
            std::size_t last = nextMarker - 1;
            while (last > i && chars.isWhitespace(last)) {
                --last;
            }
            rewriting.keep(i, last);
            i = last;
        }
        const bool brace = chars.is(i, '{');
        const bool candidate = before == Before::afterBrace
                                   ? brace && i + 1 < chars.count() && chars.isWhitespace(i + 1)
                                   : !brace;
        if (!candidate) {
            rewriting.keep(i, i + 1);
            ++i;
            continue;
        }
        const std::size_t end = chars.skipWhitespace(i + 1);
        if (opensAt(chars, end, second)) {
            rewriting.put(before == Before::afterBrace ? std::string_view("{ ") : chars.at(i));
            rewriting.put('{');
            rewriting.put(second);
            i = end + 3;
            continue;
        }
        // No match starts before `end`: every earlier start sees the same blanks followed by
        // the same character that opens no marker.
        rewriting.keep(i, end);
        i = end;
    }
    rewriting.finish();
}

// Whitespace at the very start followed by an opening marker: all of it goes. This runs before
// the afterOther rewrite, which would otherwise keep the first blank as its "character before".
void trimLeadingOpener(std::string& text, char second, CompileBudget& budget) {
    Rewriting rewriting(text, budget);
    const Characters& chars = rewriting.chars();
    const std::size_t end = chars.skipWhitespace(0);
    if (!opensAt(chars, end, second)) {
        return;
    }
    rewriting.put('{');
    rewriting.put(second);
    rewriting.keep(end + 3, chars.count());
    rewriting.finish();
}

void rewriteOpener(std::string& text, char second, CompileBudget& budget) {
    const char marker[] = {'{', second, '-'};
    if (findMarker(text, std::string_view(marker, sizeof marker), 0) == std::string_view::npos) {
        return;
    }
    trimBeforeOpener(text, second, Before::afterBrace, budget);
    trimLeadingOpener(text, second, budget);
    trimBeforeOpener(text, second, Before::afterOther, budget);
}

// --- Tables -------------------------------------------------------------------------------

const std::unordered_map<std::string_view, Kind>& keywords() {
    static const std::unordered_map<std::string_view, Kind> table = {
        {"if", Kind::if_},
        {"else", Kind::else_},
        {"elif", Kind::elif},
        {"endif", Kind::endif},
        {"for", Kind::for_},
        {"endfor", Kind::endfor},
        {"in", Kind::in},
        {"not", Kind::not_},
        {"and", Kind::and_},
        {"or", Kind::or_},
        {"is", Kind::is},
        {"set", Kind::set},
        {"endset", Kind::endset},
        {"macro", Kind::macro},
        {"endmacro", Kind::endmacro},
        {"true", Kind::boolean},
        {"false", Kind::boolean},
        {"null", Kind::null},
        {"none", Kind::null},
        {"break", Kind::break_},
        {"continue", Kind::continue_},
        {"call", Kind::call},
        {"endcall", Kind::endcall},
        {"filter", Kind::filter},
        {"endfilter", Kind::endfilter},
        {"generation", Kind::generation},
        {"endgeneration", Kind::endgeneration},
        {"True", Kind::boolean},
        {"False", Kind::boolean},
        {"None", Kind::null},
    };
    return table;
}

const std::unordered_map<std::string_view, Kind>& operators() {
    static const std::unordered_map<std::string_view, Kind> table = [] {
        std::unordered_map<std::string_view, Kind> symbols{{"=", Kind::equals}, {"|", Kind::pipe}};
        // The operators written as words are keywords.
        for (const BinaryOperator& row : binaryOperators) {
            if (!std::isalpha(static_cast<unsigned char>(row.text[0]))) {
                symbols.emplace(row.text, row.token);
            }
        }
        return symbols;
    }();
    return table;
}

Kind punctuation(char c, bool& found) {
    found = true;
    switch (c) {
        case '(':
            return Kind::openParen;
        case ')':
            return Kind::closeParen;
        case '[':
            return Kind::openBracket;
        case ']':
            return Kind::closeBracket;
        case '{':
            return Kind::openBrace;
        case '}':
            return Kind::closeBrace;
        case ',':
            return Kind::comma;
        case '.':
            return Kind::dot;
        case ':':
            return Kind::colon;
        case '|':
            return Kind::pipe;
        default:
            found = false;
            return Kind::eof;
    }
}

// --- Scanning -----------------------------------------------------------------------------

class Scanner final : public TokenStream {
public:
    Scanner(std::string text, CompileBudget& budget)
        : source_(std::make_shared<std::string>(std::move(text))), chars_(*source_, budget) {}

    Token next() override {
        if (inTag_) {
            i_ = chars_.skipWhitespace(i_);
        }
        if (i_ >= chars_.count()) {
            return Token(Kind::eof, std::string(), static_cast<std::int64_t>(chars_.count()));
        }
        auto [token, next] = extractToken(i_, inTag_, depth_);
        switch (token.kind()) {
            case Kind::openExpression:
            case Kind::openStatement:
                inTag_ = true;
                depth_ = 0;
                break;
            case Kind::closeExpression:
            case Kind::closeStatement:
                inTag_ = false;
                break;
            case Kind::openBrace:
                ++depth_;
                break;
            case Kind::closeBrace:
                --depth_;
                break;
            default:
                break;
        }
        i_ = next;
        return std::move(token);
    }

private:
    using Extracted = std::pair<Token, std::size_t>;

    Extracted slice(Kind kind, std::size_t from, std::size_t to) const {
        return {Token(kind, source_, chars_.slice(from, to), static_cast<std::int64_t>(from)), to};
    }

    Extracted extractToken(std::size_t i, bool inTag, std::int64_t depth) {
        if (chars_.is(i, '{')) {
            if (chars_.is(i + 1, '{')) {
                return slice(Kind::openExpression, i, i + 2);
            }
            if (chars_.is(i + 1, '%')) {
                return slice(Kind::openStatement, i, i + 2);
            }
            if (chars_.is(i + 1, '#')) {
                return extractComment(i);
            }
        }
        if (!inTag) {
            return extractText(i);
        }
        if (depth == 0 && chars_.is(i, '}') && chars_.is(i + 1, '}')) {
            return slice(Kind::closeExpression, i, i + 2);
        }
        if (chars_.is(i, '%') && chars_.is(i + 1, '}')) {
            return slice(Kind::closeStatement, i, i + 2);
        }
        const std::string_view current = chars_.at(i);
        if (current.size() == 1) {
            bool found = false;
            const Kind kind = punctuation(current[0], found);
            if (found) {
                return slice(kind, i, i + 1);
            }
        }
        for (const std::size_t length : {std::size_t{2}, std::size_t{1}}) {
            const std::size_t end = std::min(i + length, chars_.count());
            const auto hit = operators().find(chars_.slice(i, end));
            if (hit != operators().end()) {
                return slice(hit->second, i, end);
            }
        }
        if (chars_.is(i, '\'') || chars_.is(i, '"')) {
            return extractString(i, current[0]);
        }
        const char32_t scalar = unicode::firstScalar(current);
        if (unicode::isNumber(scalar)) {
            return extractNumber(i, !(i > 0 && chars_.is(i - 1, '.')));
        }
        if (unicode::isLetter(scalar) || chars_.is(i, '_')) {
            return extractIdentifier(i);
        }
        throw TemplateError::lexer(
            fmt::format("Unexpected character '{}' at position {}", unicode::excerpt(current), i));
    }

    bool startsTag(std::size_t i) const {
        return chars_.is(i, '{') &&
               (chars_.is(i + 1, '{') || chars_.is(i + 1, '%') || chars_.is(i + 1, '#'));
    }

    Extracted extractText(std::size_t i) const {
        std::size_t end = i;
        while (end < chars_.count() && !startsTag(end)) {
            ++end;
        }
        return slice(Kind::text, i, end);
    }

    Extracted extractComment(std::size_t i) const {
        for (std::size_t j = i + 2; j < chars_.count(); ++j) {
            if (chars_.is(j, '#') && chars_.is(j + 1, '}')) {
                return {Token(Kind::comment, source_, chars_.slice(i + 2, j),
                              static_cast<std::int64_t>(i)),
                        j + 2};
            }
        }
        throw TemplateError::lexer(fmt::format("Unclosed comment at position {}", i));
    }

    // A string is a slice of the source like any other token. One with escapes is written over
    // its own characters first, unescaped: an escape takes two characters and stands for one,
    // so each character is written no later in the text than it was read, and nothing after
    // the string is touched.
    Extracted extractString(std::size_t i, char delimiter) {
        std::size_t end = i + 1;
        bool hasEscape = false;
        while (end < chars_.count() && !chars_.is(end, delimiter)) {
            if (chars_.is(end, '\\')) {
                if (end + 1 >= chars_.count()) {
                    end = chars_.count();
                    break;
                }
                hasEscape = true;
                ++end;
            }
            ++end;
        }
        if (end >= chars_.count()) {
            throw TemplateError::lexer(fmt::format("Unclosed string at position {}", i));
        }
        std::string_view content = chars_.slice(i + 1, end);
        if (hasEscape) {
            char* const start = source_->data() + (content.data() - source_->data());
            std::size_t written = 0;
            for (std::size_t j = i + 1; j < end; ++j) {
                const std::string_view piece =
                    chars_.is(j, '\\') ? escaped(chars_.at(++j)) : chars_.at(j);
                std::memmove(start + written, piece.data(), piece.size());
                written += piece.size();
            }
            content = std::string_view(start, written);
        }
        return {Token(Kind::string, source_, content, static_cast<std::int64_t>(i)), end + 1};
    }

    static std::string_view escaped(std::string_view c) {
        if (c.size() == 1) {
            switch (c[0]) {
                case 'n':
                    return "\n";
                case 't':
                    return "\t";
                case 'r':
                    return "\r";
                case 'b':
                    return "\b";
                case 'f':
                    return "\f";
                case 'v':
                    return "\v";
                default:
                    break;
            }
        }
        // A backslash, a quote or any other character stands for itself.
        return c;
    }

    Extracted extractNumber(std::size_t i, bool allowsFraction) const {
        std::size_t end = i;
        bool seenDot = false;
        while (end < chars_.count()) {
            if (chars_.is(end, '.')) {
                if (!allowsFraction || seenDot) {
                    break;
                }
                seenDot = true;
            } else if (!unicode::isNumber(unicode::firstScalar(chars_.at(end)))) {
                break;
            }
            ++end;
        }
        return slice(Kind::number, i, end);
    }

    Extracted extractIdentifier(std::size_t i) const {
        std::size_t end = i;
        while (end < chars_.count()) {
            const char32_t scalar = unicode::firstScalar(chars_.at(end));
            if (!(unicode::isLetter(scalar) || unicode::isNumber(scalar) || chars_.is(end, '_'))) {
                break;
            }
            ++end;
        }
        const auto word = chars_.slice(i, end);
        const auto hit = keywords().find(word);
        return slice(hit == keywords().end() ? Kind::identifier : hit->second, i, end);
    }

    // Written to only where a string with escapes is unescaped.
    std::shared_ptr<std::string> source_;
    Characters chars_;
    std::size_t i_ = 0;
    bool inTag_ = false;
    std::int64_t depth_ = 0;
};

std::string preprocessed(std::string source, CompileBudget& budget) {
    if (!unicode::isValidUtf8(source)) {
        // The repaired text is made while the source is held, and may be up to three times as
        // long: what it outgrows the source by stays counted.
        const std::size_t length = unicode::repairedUtf8Length(source);
        const std::size_t outgrown = length - source.size();
        {
            const CompileBudget::Hold copy(budget, CompileBudget::block(length + 1));
            source = unicode::repairedUtf8(source);
        }
        budget.take(outgrown);
    }
    trimAfterCloser(source, '%', '}', budget);
    trimAfterCloser(source, '}', '}', budget);
    trimAfterCloser(source, '#', '}', budget);
    rewriteOpener(source, '%', budget);
    rewriteOpener(source, '{', budget);
    rewriteOpener(source, '#', budget);
    return source;
}

}  // namespace

std::unique_ptr<TokenStream> lexTokens(std::string source, CompileBudget& budget) {
    return std::make_unique<Scanner>(preprocessed(std::move(source), budget), budget);
}

std::string Lexer::preprocess(std::string_view source) {
    CompileBudget budget = CompileBudget::unbounded();
    return preprocessed(std::string(source), budget);
}

std::vector<Token> Lexer::tokenize(std::string_view source) {
    CompileBudget budget = CompileBudget::unbounded();
    Scanner scanner(preprocess(source), budget);
    std::vector<Token> tokens;
    do {
        tokens.push_back(scanner.next());
    } while (tokens.back().kind() != Kind::eof);
    return tokens;
}

}  // namespace templates
