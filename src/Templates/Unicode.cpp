#include "templates/Unicode.h"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "templates/RenderBudget.h"
#include "templates/TextSearch.h"

namespace templates::unicode {

namespace {

// The library's normalisation data, loaded once.
template <const icu::Normalizer2* (*get)(UErrorCode&)>
const icu::Normalizer2& normalizer() {
    static const icu::Normalizer2* instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* n = get(status);
        if (U_FAILURE(status) || n == nullptr) {
            throw std::runtime_error("ICU normalization data is unavailable");
        }
        return n;
    }();
    return *instance;
}

const icu::Normalizer2& nfc() {
    return normalizer<&icu::Normalizer2::getNFCInstance>();
}

const icu::Normalizer2& nfd() {
    return normalizer<&icu::Normalizer2::getNFDInstance>();
}

// The library puts each combining mark in canonical order by moving it back past the marks of a
// higher class one at a time, so a long run of marks out of order costs the square of its
// length. Runs up to this long are left to it.
constexpr std::size_t longestLibraryMarkRun = 32;
// What the decomposition, sorting and composition of normalizedBySortingMarks() cost per byte,
// on top of the pass every normalisation counts, as RenderBudget counts work (bytes copied).
constexpr std::uint64_t sortedMarksCost = 16;

// Whether the decomposed text would hold a run of more than longestLibraryMarkRun scalars that
// do not start a segment (canonical combining class other than 0).
bool hasLongMarkRun(std::string_view valid) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(valid.data());
    const auto length = static_cast<std::int64_t>(valid.size());
    std::size_t run = 0;
    for (std::int64_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // Nothing below the combining diacritical marks starts or ends with a mark.
        if (c < 0x300) {
            run = 0;
            continue;
        }
        if (u_getIntPropertyValue(c, UCHAR_LEAD_CANONICAL_COMBINING_CLASS) != 0) {
            if (++run > longestLibraryMarkRun) {
                return true;
            }
        } else {
            run = u_getIntPropertyValue(c, UCHAR_TRAIL_CANONICAL_COMBINING_CLASS) != 0 ? 1 : 0;
        }
    }
    return false;
}

void appendScalar(std::string& out, UChar32 scalar) {
    char bytes[U8_MAX_LENGTH];
    std::int32_t length = 0;
    U8_APPEND_UNSAFE(bytes, length, scalar);
    out.append(bytes, static_cast<std::size_t>(length));
}

struct UTextCloser {
    void operator()(UText* text) const { utext_close(text); }
};

// Break iterators are costly to build and not thread-safe, so each thread keeps its own.
icu::BreakIterator& characterBreaks() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !it) {
            throw std::runtime_error("ICU character break rules are unavailable");
        }
        return it;
    }();
    return *iterator;
}

}  // namespace

bool isAscii(std::string_view text) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        if ((word & 0x8080808080808080ULL) != 0) {
            return false;
        }
    }
    for (; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80) {
            return false;
        }
    }
    return true;
}

bool isValidUtf8(std::string_view text) noexcept {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) {
            return false;
        }
    }
    return true;
}

namespace {

// Hands `piece` each well-formed sequence of the text and U+FFFD for each ill-formed one.
template <class Piece>
void forEachRepairedPiece(std::string_view text, Piece piece) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        piece(c < 0 ? std::string_view("\xEF\xBF\xBD")
                    : text.substr(static_cast<std::size_t>(start),
                                  static_cast<std::size_t>(i - start)));
    }
}

}  // namespace

std::size_t repairedUtf8Length(std::string_view text) noexcept {
    std::size_t length = 0;
    forEachRepairedPiece(text, [&](std::string_view piece) { length += piece.size(); });
    return length;
}

std::string repairedUtf8(std::string_view text) {
    if (isValidUtf8(text)) {
        return std::string(text);
    }
    // Each ill-formed byte may take three: the size is counted first rather than grown into.
    std::string out;
    out.reserve(repairedUtf8Length(text));
    forEachRepairedPiece(text, [&](std::string_view piece) { out.append(piece); });
    return out;
}

namespace {

// A scalar and its canonical combining class in four bytes: a long text holds one per scalar.
struct Unit {
    std::uint32_t scalar : 24;
    std::uint32_t combiningClass : 8;
};
static_assert(sizeof(Unit) == 4);

Unit unitOf(UChar32 scalar, std::uint8_t combiningClass) {
    return {static_cast<std::uint32_t>(scalar), combiningClass};
}

// Puts a run of marks in canonical order: by class, marks of one class keeping their order. A
// short run by insertion, a long one by counting its classes: both stable, and neither costs
// more than a bounded amount per mark.
void sortMarks(Unit* run, std::size_t length, std::vector<Unit>& spare) {
    if (length <= longestLibraryMarkRun) {
        for (std::size_t i = 1; i < length; ++i) {
            const Unit unit = run[i];
            std::size_t j = i;
            while (j > 0 && run[j - 1].combiningClass > unit.combiningClass) {
                run[j] = run[j - 1];
                --j;
            }
            run[j] = unit;
        }
        return;
    }
    std::array<std::size_t, 257> start{};
    for (std::size_t i = 0; i < length; ++i) {
        ++start[run[i].combiningClass + 1u];
    }
    for (std::size_t c = 1; c < start.size(); ++c) {
        start[c] += start[c - 1];
    }
    spare.resize(length);
    for (std::size_t i = 0; i < length; ++i) {
        spare[start[run[i].combiningClass]++] = run[i];
    }
    std::copy(spare.begin(), spare.end(), run);
}

std::string normalizedValidBySortingMarks(std::string_view valid) {
    // Canonical decomposition, one scalar at a time; a scalar starts at every byte but those
    // that continue one.
    const auto continuation = static_cast<std::size_t>(
        std::count_if(valid.begin(), valid.end(), [](char c) { return (c & 0xC0) == 0x80; }));
    std::vector<Unit> units(valid.size() - continuation);
    std::size_t count = 0;
    const icu::Normalizer2& decomposition = nfd();
    icu::UnicodeString mapping;
    const auto* s = reinterpret_cast<const std::uint8_t*>(valid.data());
    const auto length = static_cast<std::int64_t>(valid.size());
    for (std::int64_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // Nothing below the first letter with an accent decomposes.
        if (c < 0xC0) {
            units[count++] = unitOf(c, 0);
            continue;
        }
        const auto combiningClass = static_cast<std::uint8_t>(u_getCombiningClass(c));
        // A mark of a class other than 0 that decomposes is rare (U+0344 is one).
        if (!decomposition.getDecomposition(c, mapping)) {
            units[count++] = unitOf(c, combiningClass);
            continue;
        }
        // One scalar of those counted becomes several.
        units.resize(units.size() + static_cast<std::size_t>(mapping.length()) - 1);
        for (std::int32_t k = 0; k < mapping.length();) {
            const UChar32 part = mapping.char32At(k);
            units[count++] = unitOf(part, static_cast<std::uint8_t>(u_getCombiningClass(part)));
            k += U16_LENGTH(part);
        }
    }
    // Canonical order.
    std::vector<Unit> spare;
    for (std::size_t i = 0; i < count;) {
        if (units[i].combiningClass == 0) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        while (end < count && units[end].combiningClass != 0) {
            ++end;
        }
        sortMarks(units.data() + i, end - i, spare);
        i = end;
    }
    // Canonical composition: a scalar joins the last starter unless something between them has
    // class 0 or a class no lower than its own. In canonical order the last scalar kept after the
    // starter has the highest class between them.
    const icu::Normalizer2& composition = nfc();
    constexpr std::size_t noStarter = static_cast<std::size_t>(-1);
    std::size_t starter = noStarter;
    std::uint8_t lastClass = 0;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const Unit unit = units[i];
        if (starter != noStarter && (kept == starter + 1 || lastClass < unit.combiningClass)) {
            const UChar32 composite = composition.composePair(
                static_cast<UChar32>(units[starter].scalar), static_cast<UChar32>(unit.scalar));
            if (composite >= 0) {
                units[starter].scalar = static_cast<std::uint32_t>(composite);
                continue;
            }
        }
        if (unit.combiningClass == 0) {
            starter = kept;
        } else {
            lastClass = unit.combiningClass;
        }
        units[kept++] = unit;
    }
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < kept; ++i) {
        bytes += static_cast<std::size_t>(U8_LENGTH(static_cast<UChar32>(units[i].scalar)));
    }
    std::string out(bytes, '\0');
    std::size_t written = 0;
    for (std::size_t i = 0; i < kept; ++i) {
        U8_APPEND_UNSAFE(out.data(), written, static_cast<UChar32>(units[i].scalar));
    }
    out.resize(written);
    return out;
}

}  // namespace

std::string normalizedBySortingMarks(std::string_view text) {
    return normalizedValidBySortingMarks(repairedUtf8(text));
}

namespace {

// The last few texts of some length normalised on this thread, with their forms: a loop that
// compares a literal of the template (or an object key) with a text normalises the literal at
// every step, and values made from literals do not keep their forms. Found by their bytes, so
// a text is never taken for another; kept only up to a size, so the memory stays small.
class RecentForms {
public:
    static constexpr std::size_t shortest = 64;
    static constexpr std::size_t longest = 16 << 10;

    const std::string* find(std::string_view text) const {
        for (const Entry& entry : entries_) {
            if (entry.text.size() == text.size() && entry.text == text) {
                return &entry.form;
            }
        }
        return nullptr;
    }
    void keep(std::string_view text, const std::string& form) {
        Entry& entry = entries_[next_];
        next_ = (next_ + 1) % entries_.size();
        entry.text.assign(text);
        entry.form = form;
    }

private:
    struct Entry {
        std::string text;
        std::string form;
    };
    std::array<Entry, 4> entries_;
    std::size_t next_ = 0;
};

thread_local RecentForms recentForms;

std::string normalizedNonAscii(std::string_view text);

}  // namespace

// Comparisons and hashes of texts normalise them whole, a rendering's work (see RenderBudget)
// like the segmentation and case mapping below. The work is counted however short the text: a
// loop may compare one text many times, and normalising costs far more than the step.
std::string normalized(std::string_view text) {
    if (isAscii(text)) {
        RenderBudget::countRead(text.size());
        return std::string(text);
    }
    if (text.size() < RecentForms::shortest || text.size() > RecentForms::longest) {
        return normalizedNonAscii(text);
    }
    if (const std::string* form = recentForms.find(text)) {
        RenderBudget::countRead(text.size());
        return *form;
    }
    std::string form = normalizedNonAscii(text);
    recentForms.keep(text, form);
    return form;
}

namespace {

std::string normalizedNonAscii(std::string_view text) {
    RenderBudget::countWork(std::uint64_t{text.size()} * RenderBudget::unicodeReadCost);
    // Copied only when it needs repair.
    std::string repaired;
    if (!isValidUtf8(text)) {
        repaired = repairedUtf8(text);
    }
    const std::string_view valid = repaired.empty() ? text : std::string_view(repaired);
    if (hasLongMarkRun(valid)) {
        RenderBudget::countWork(std::uint64_t{valid.size()} * sortedMarksCost);
        return normalizedValidBySortingMarks(valid);
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::StringPiece piece(valid.data(), static_cast<std::int32_t>(valid.size()));
    if (nfc().isNormalizedUTF8(piece, status) && U_SUCCESS(status)) {
        return std::string(valid);
    }
    status = U_ZERO_ERROR;
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<std::int32_t>(valid.size()));
    nfc().normalizeUTF8(0, piece, sink, nullptr, status);
    if (U_FAILURE(status)) {
        throw std::runtime_error("ICU normalization failed");
    }
    return out;
}

}  // namespace

std::optional<bool> equivalenceByBytesSlowly(std::string_view a, std::string_view b) noexcept {
    const std::size_t common = std::min(a.size(), b.size());
    std::size_t i = 0;
    while (i < common && a[i] == b[i]) {
        ++i;
    }
    if (i == a.size() && i == b.size()) {
        return true;
    }
    // ASCII characters never combine with what precedes them, so when the texts first differ
    // in two ASCII bytes (or one text ends where the other goes on with one), their canonical
    // forms differ from that character on. Only a difference in non-ASCII text needs the
    // normalisation (the Kelvin sign, for one, becomes "K").
    const auto at = [](std::string_view text, std::size_t k) {
        return k < text.size() ? static_cast<unsigned char>(text[k]) : 0;
    };
    if (at(a, i) < 0x80 && at(b, i) < 0x80) {
        return false;
    }
    return std::nullopt;
}

bool haveOneCanonicalForm(std::string_view a, std::string_view b) {
    return normalized(a) == normalized(b);
}

namespace {

int sign(int value) {
    return value < 0 ? -1 : (value > 0 ? 1 : 0);
}

}  // namespace

int compare(std::string_view a, std::string_view b) {
    // UTF-8 byte order is scalar order.
    if (isAscii(a) && isAscii(b)) {
        return sign(a.compare(b));
    }
    return sign(normalized(a).compare(normalized(b)));
}

std::string caseFolded(std::string_view text) {
    const std::string x = normalized(text);
    RenderBudget::countUnicodeRead(x.size());
    icu::UnicodeString folded = icu::UnicodeString::fromUTF8(
        icu::StringPiece(x.data(), static_cast<std::int32_t>(x.size())));
    folded.foldCase();
    std::string out;
    folded.toUTF8String(out);
    return out;
}

int caseInsensitiveCompare(std::string_view a, std::string_view b) {
    // UTF-8 byte order is scalar order.
    return sign(caseFolded(a).compare(caseFolded(b)));
}

namespace {

// The character boundaries of a text, asked at offsets that never decrease. Most are settled by
// the two scalars around the offset alone; the rest by segmenting the text from the last offset
// before them that is settled as a boundary (or where the last segmentation stopped) up to the
// first boundary at or after them. The segmentation picks up where it stopped when nothing
// settled lies between, so each byte is segmented at most once and a search that asks at every
// offset stays linear in the text.
class CharacterBoundaries {
public:
    explicit CharacterBoundaries(std::string_view text) : text_(text) {}
    CharacterBoundaries(const CharacterBoundaries&) = delete;
    CharacterBoundaries& operator=(const CharacterBoundaries&) = delete;
    ~CharacterBoundaries() {
        if (segmenter_ != nullptr) {
            // Leave the segmenter without a reference to the text, for the next walk to take.
            segmenter_->iterator->setText(icu::UnicodeString());
            segmenter_->busy = false;
        }
    }

    bool at(std::size_t offset) {
        const Verdict verdict = settled(offset);
        if (verdict != Verdict::unsettled) {
            return verdict == Verdict::boundary;
        }
        if (offset > walked_) {
            walkTo(offset);
        }
        return offset == walked_;
    }

private:
    enum class Verdict { boundary, inside, unsettled };

    // The rules of extended grapheme clusters that two scalars settle: a break around a control
    // (CR LF aside), none before a mark or after a prefix, and a break before ASCII or between
    // two plain characters when nothing before them can join them (an emoji, a jamo, a regional
    // indicator or a letter after a mark may be joined by what precedes it).
    Verdict settled(std::size_t offset) const {
        if (offset == 0 || offset >= text_.size()) {
            return Verdict::boundary;
        }
        const auto next = static_cast<unsigned char>(text_[offset]);
        const auto last = static_cast<unsigned char>(text_[offset - 1]);
        if ((next & 0xC0) == 0x80) {
            return Verdict::inside;  // within a scalar
        }
        if (next < 0x80 && last < 0x80) {
            return last == '\r' && next == '\n' ? Verdict::inside : Verdict::boundary;
        }
        const std::optional<Scalar> before = scalarBefore(text_, offset);
        const Scalar after = scalarAt(text_, offset);
        if (!before) {
            return Verdict::unsettled;
        }
        const auto kind = [](char32_t scalar) {
            return u_getIntPropertyValue(static_cast<UChar32>(scalar),
                                         UCHAR_GRAPHEME_CLUSTER_BREAK);
        };
        const auto previous = kind(before->value);
        const auto following = kind(after.value);
        if (following == U_GCB_CONTROL || following == U_GCB_CR) {
            return Verdict::boundary;
        }
        if (following == U_GCB_LF) {
            return previous == U_GCB_CR ? Verdict::inside : Verdict::boundary;
        }
        if (previous == U_GCB_CONTROL || previous == U_GCB_CR || previous == U_GCB_LF) {
            return Verdict::boundary;
        }
        // Nothing in ASCII is joined to what precedes it but by a prefix.
        if (next < 0x80) {
            return previous == U_GCB_PREPEND ? Verdict::inside : Verdict::boundary;
        }
        if (following == U_GCB_EXTEND || following == U_GCB_ZWJ ||
            following == U_GCB_SPACING_MARK || previous == U_GCB_PREPEND) {
            return Verdict::inside;
        }
        if (following == U_GCB_OTHER && previous != U_GCB_EXTEND && previous != U_GCB_ZWJ &&
            !u_hasBinaryProperty(static_cast<UChar32>(after.value), UCHAR_EXTENDED_PICTOGRAPHIC)) {
            return Verdict::boundary;
        }
        return Verdict::unsettled;
    }

    // Segmenters are costly to make, so each thread keeps those its walks made, and a walk takes
    // one that no other walk holds: a search walks the starts and the ends of its occurrences
    // apart, each with its own.
    struct Segmenter {
        std::unique_ptr<icu::BreakIterator> iterator;
        bool busy = false;
    };
    static Segmenter& freeSegmenter();

    // Segments on to the first boundary at or after `offset`, which is past walked_.
    void walkTo(std::size_t offset) {
        // The nearest settled boundary back from the offset, down to where the last walk
        // stopped; segmenting from a boundary finds the boundaries the whole text has.
        std::size_t from = offset;
        while (from > walked_ && settled(from) != Verdict::boundary) {
            --from;
        }
        if (from > walked_ || segmenter_ == nullptr) {
            restartAt(from);
        }
        std::size_t reached = walked_;
        while (reached < offset) {
            const std::int32_t next = segmenter_->iterator->next();
            reached = next == icu::BreakIterator::DONE ? text_.size()
                                                       : base_ + static_cast<std::size_t>(next);
        }
        uncounted_ += reached - walked_;
        if (uncounted_ >= RenderBudget::countedRead) {
            RenderBudget::countUnicodeRead(uncounted_);
            uncounted_ = 0;
        }
        walked_ = reached;
    }

    void restartAt(std::size_t from) {
        UErrorCode status = U_ZERO_ERROR;
        const std::string_view rest = text_.substr(from);
        utext_.reset(utext_openUTF8(utext_.release(), rest.data(),
                                    static_cast<std::int64_t>(rest.size()), &status));
        if (U_FAILURE(status)) {
            throw std::runtime_error("ICU could not open the text for segmentation");
        }
        if (segmenter_ == nullptr) {
            segmenter_ = &freeSegmenter();
            segmenter_->busy = true;
        }
        segmenter_->iterator->setText(utext_.get(), status);
        if (U_FAILURE(status)) {
            throw std::runtime_error("ICU could not segment the text");
        }
        base_ = from;
        walked_ = from;
    }

    std::string_view text_;
    // A boundary: where the last walk stopped, or 0.
    std::size_t walked_ = 0;
    // The segmenter reads the text from base_ on.
    std::size_t base_ = 0;
    std::unique_ptr<UText, UTextCloser> utext_;
    Segmenter* segmenter_ = nullptr;
    // What the walks segmented and have not counted yet: counted in pieces, as every read is
    // (see RenderBudget), so what is left at the end is too little to count.
    std::size_t uncounted_ = 0;
};

CharacterBoundaries::Segmenter& CharacterBoundaries::freeSegmenter() {
    // A list, so that a segmenter stays where it is while more are added.
    thread_local std::list<Segmenter> segmenters;
    for (Segmenter& segmenter : segmenters) {
        if (!segmenter.busy) {
            return segmenter;
        }
    }
    std::unique_ptr<icu::BreakIterator> iterator(characterBreaks().clone());
    if (!iterator) {
        throw std::runtime_error("ICU character break rules are unavailable");
    }
    segmenters.push_back({std::move(iterator), false});
    return segmenters.back();
}

// The first occurrence of `needle` in `text` at or after `from` that begins and ends on
// character boundaries and that `accept(start, end)` takes.
template <class Accept>
std::size_t findWholeCharacters(const TextSearch& search, std::string_view text, std::size_t length,
                                std::size_t from, CharacterBoundaries& starts,
                                CharacterBoundaries& ends, Accept&& accept) {
    return search.findAccepted(text, from, [&](std::size_t at) {
        return starts.at(at) && ends.at(at + length) && accept(at, at + length);
    });
}

}  // namespace

bool isCharacterBoundary(std::string_view text, std::size_t offset) {
    return CharacterBoundaries(text).at(offset);
}

bool containsCanonical(std::string_view text, std::string_view needle) {
    if (needle.empty()) {
        return true;
    }
    const TextSearch search(needle);
    CharacterBoundaries starts(text);
    CharacterBoundaries ends(text);
    return findWholeCharacters(search, text, needle.size(), 0, starts, ends,
                               [](std::size_t, std::size_t) { return true; }) != TextSearch::npos;
}

namespace {

// Takes offsets of a text's canonical form back to the text, walking both from their start,
// segment by segment: a segment starts at each scalar that normalisation cannot join to what
// precedes it, so the form is the forms of the segments one after the other. Offsets are asked
// in increasing order, so the walk is linear in the text.
class OriginalOffsets {
public:
    OriginalOffsets(std::string_view text, std::string_view form) : text_(text), form_(form) {}
    OriginalOffsets(const OriginalOffsets&) = delete;
    OriginalOffsets& operator=(const OriginalOffsets&) = delete;

    // Counts the walk not counted yet.
    void countRest() {
        RenderBudget::countUnicodeRead(uncounted_);
        uncounted_ = 0;
    }

    // The text's offset for the form's `offset`; nothing when it falls inside a segment that
    // normalisation changed.
    std::optional<std::size_t> at(std::size_t offset) {
        while (offset > formEnd_ && !lost_) {
            advance();
        }
        if (lost_) {
            return std::nullopt;
        }
        if (offset == formEnd_) {
            return textEnd_;
        }
        if (offset == formStart_ || same_) {
            return textStart_ + (offset - formStart_);
        }
        return std::nullopt;
    }

private:
    static constexpr std::size_t countedPiece = std::size_t{64} << 10;

    // Whether a segment that began at `start` ends at `offset`, after the scalar `previous`.
    // Segments are kept as short as normalisation allows, so that every character boundary of
    // the form falls between two: one also starts after a scalar that joins nothing after it (a
    // line break followed by marks out of order is two), and at a letter that could join the
    // one before it but does not (a final jamo after a letter with an accent).
    bool startsSegment(std::size_t start, std::size_t offset, char32_t previous) const {
        if (static_cast<unsigned char>(text_[offset]) < 0x80) {
            return true;
        }
        // Nothing below the combining diacritical marks joins what precedes it.
        const auto scalar = static_cast<UChar32>(scalarAt(text_, offset).value);
        if (scalar < 0x300 || nfc().hasBoundaryBefore(scalar) ||
            nfc().hasBoundaryAfter(static_cast<UChar32>(previous))) {
            return true;
        }
        if (u_getCombiningClass(scalar) != 0) {
            return false;
        }
        // A letter that joins what precedes it joins only the scalar right before it in the
        // form: anything between would block it. Such letters are few (vowel and final jamo,
        // some vowel signs), and each asks once for the form of its segment so far.
        const std::string form = normalized(text_.substr(start, offset - start));
        const std::optional<Scalar> last = scalarBefore(form, form.size());
        return !last || u_getCombiningClass(static_cast<UChar32>(last->value)) != 0 ||
               nfc().composePair(static_cast<UChar32>(last->value), scalar) < 0;
    }

    // Moves to the next run of segments: ASCII that nothing after it joins, which is its own form,
    // or one segment.
    void advance() {
        textStart_ = textEnd_;
        formStart_ = formEnd_;
        if (textStart_ >= text_.size()) {
            lost_ = true;  // the form is longer than the text's segments make
            return;
        }
        std::size_t end = textStart_;
        while (end < text_.size() && static_cast<unsigned char>(text_[end]) < 0x80) {
            ++end;
        }
        // The last ASCII byte may start a segment with the marks after it.
        if (end < text_.size() && end > textStart_) {
            --end;
        }
        if (end > textStart_) {
            const std::string_view run = text_.substr(textStart_, end - textStart_);
            finish(run, run);
            return;
        }
        Scalar last = scalarAt(text_, textStart_);
        end = textStart_ + last.length;
        while (end < text_.size() && !startsSegment(textStart_, end, last.value)) {
            last = scalarAt(text_, end);
            end += last.length;
        }
        const std::string_view segment = text_.substr(textStart_, end - textStart_);
        finish(segment, normalized(segment));
    }

    void finish(std::string_view segment, std::string_view segmentForm) {
        uncounted_ += segment.size();
        if (uncounted_ >= countedPiece) {
            countRest();
        }
        textEnd_ = textStart_ + segment.size();
        formEnd_ = formStart_ + segmentForm.size();
        same_ = segment == segmentForm;
        lost_ = form_.substr(formStart_, segmentForm.size()) != segmentForm;
    }

    std::string_view text_;
    std::string_view form_;
    // The run the walk is at: [textStart_, textEnd_) of the text, whose form is
    // [formStart_, formEnd_) of the form, byte for byte when `same_`.
    std::size_t textStart_ = 0;
    std::size_t textEnd_ = 0;
    std::size_t formStart_ = 0;
    std::size_t formEnd_ = 0;
    bool same_ = true;
    // The form does not follow from the text (it is another text's); no offset is found.
    bool lost_ = false;
    std::size_t uncounted_ = 0;
};

}  // namespace

void forEachCanonicalOccurrence(std::string_view text, std::string_view form,
                                std::string_view needle,
                                const std::function<bool(std::size_t, std::size_t)>& visit) {
    const TextSearch search(needle);
    const std::size_t length = needle.size();
    CharacterBoundaries starts(form);
    CharacterBoundaries ends(form);
    // Mostly the text is its own form.
    if (form.size() == text.size() && form == text) {
        const auto any = [](std::size_t, std::size_t) { return true; };
        for (std::size_t at = findWholeCharacters(search, text, length, 0, starts, ends, any);
             at != TextSearch::npos;
             at = findWholeCharacters(search, text, length, at + length, starts, ends, any)) {
            if (!visit(at, at + length)) {
                return;
            }
        }
        return;
    }
    // Starts and ends each increase, but an end may pass the next start: each has its own walk.
    OriginalOffsets originalStarts(text, form);
    OriginalOffsets originalEnds(text, form);
    for (std::size_t from = 0;;) {
        std::size_t start = 0;
        std::size_t end = 0;
        const std::size_t at = findWholeCharacters(
            search, form, length, from, starts, ends, [&](std::size_t first, std::size_t last) {
                const std::optional<std::size_t> textStart = originalStarts.at(first);
                const std::optional<std::size_t> textEnd =
                    textStart ? originalEnds.at(last) : std::nullopt;
                if (!textEnd) {
                    return false;
                }
                start = *textStart;
                end = *textEnd;
                return true;
            });
        if (at == TextSearch::npos || !visit(start, end)) {
            originalStarts.countRest();
            originalEnds.countRest();
            return;
        }
        from = at + length;
    }
}

void combineText(Hasher& hasher, std::string_view text) {
    if (isAscii(text)) {
        hasher.combineBytes(text);
    } else {
        hasher.combineBytes(normalized(text));
    }
    hasher.combineByte(0xFF);
}

std::size_t CanonicalHash::operator()(std::string_view text) const {
    Hasher hasher;
    combineText(hasher, text);
    return static_cast<std::size_t>(hasher.finalize());
}

namespace {

// Calls `boundary` with every character boundary of `text` in order, 0 and text.size() included,
// until it returns false.
template <class F>
void forEachGraphemeBoundary(std::string_view text, F&& boundary) {
    if (isAscii(text)) {
        // In ASCII only a carriage return followed by a line feed forms one character.
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (i > 0 && text[i] == '\n' && text[i - 1] == '\r') {
                continue;
            }
            if (!boundary(i)) {
                return;
            }
        }
        boundary(text.size());
        return;
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, UTextCloser> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status));
    if (U_FAILURE(status)) {
        throw std::runtime_error("ICU could not open the text for segmentation");
    }
    icu::BreakIterator& breaks = characterBreaks();
    breaks.setText(utext.get(), status);
    if (U_FAILURE(status)) {
        throw std::runtime_error("ICU could not segment the text");
    }
    // Leave the shared iterator without a reference to text that is about to go away.
    struct Release {
        icu::BreakIterator& breaks;
        ~Release() { breaks.setText(icu::UnicodeString()); }
    } release{breaks};
    // The work is counted as the walk goes, so that one stopped early counts what it read.
    std::size_t counted = 0;
    const auto countUpTo = [&](std::size_t offset) {
        RenderBudget::countUnicodeRead(offset - counted);
        counted = offset;
    };
    std::optional<std::size_t> last;
    for (std::int32_t b = breaks.first(); b != icu::BreakIterator::DONE; b = breaks.next()) {
        last = static_cast<std::size_t>(b);
        if (*last - counted >= RenderBudget::countedRead) {
            countUpTo(*last);
        }
        if (!boundary(*last)) {
            countUpTo(*last);
            return;
        }
    }
    countUpTo(text.size());
    if (last != text.size()) {
        boundary(text.size());
    }
}

}  // namespace

std::vector<std::size_t> graphemeBoundaries(std::string_view text) {
    std::vector<std::size_t> boundaries;
    boundaries.reserve(text.size() + 1);
    forEachGraphemeBoundary(text, [&](std::size_t b) {
        boundaries.push_back(b);
        return true;
    });
    return boundaries;
}

void forEachCharacter(std::string_view text, const std::function<bool(std::string_view)>& visit) {
    std::size_t start = 0;
    forEachGraphemeBoundary(text, [&](std::size_t end) {
        if (end == 0) {
            return true;
        }
        const std::string_view character = text.substr(start, end - start);
        start = end;
        return visit(character);
    });
}

std::string excerpt(std::string_view text, std::size_t bytes) {
    if (text.size() <= bytes) {
        return std::string(text);
    }
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return std::string(text.substr(0, end)) + "...";
}

std::string_view characterRange(std::string_view text, std::size_t from, std::size_t to) {
    if (from >= to) {
        return text.substr(0, 0);
    }
    std::size_t start = text.size();
    std::size_t end = text.size();
    std::size_t index = 0;
    forEachGraphemeBoundary(text, [&](std::size_t boundary) {
        if (index == from) {
            start = boundary;
        }
        if (index == to) {
            end = boundary;
            return false;
        }
        ++index;
        return true;
    });
    return text.substr(start, end - start);
}

std::vector<std::string_view> characters(std::string_view text) {
    const std::vector<std::size_t> boundaries = graphemeBoundaries(text);
    std::vector<std::string_view> result;
    result.reserve(boundaries.size() - 1);
    for (std::size_t i = 0; i + 1 < boundaries.size(); ++i) {
        result.push_back(text.substr(boundaries[i], boundaries[i + 1] - boundaries[i]));
    }
    return result;
}

std::size_t characterCount(std::string_view text) {
    // Counted without keeping the boundaries: a long text would need one entry per byte.
    std::size_t boundaries = 0;
    forEachGraphemeBoundary(text, [&](std::size_t) {
        ++boundaries;
        return true;
    });
    return boundaries - 1;
}

char32_t firstScalar(std::string_view character) noexcept {
    if (character.empty()) {
        return 0;
    }
    const auto* s = reinterpret_cast<const std::uint8_t*>(character.data());
    const auto length = static_cast<std::int32_t>(character.size());
    std::int32_t i = 0;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

bool isWhitespace(char32_t scalar) noexcept {
    return u_isUWhiteSpace(static_cast<UChar32>(scalar));
}

bool isLetter(char32_t scalar) noexcept {
    return u_isUAlphabetic(static_cast<UChar32>(scalar));
}

bool isNumber(char32_t scalar) noexcept {
    return u_getIntPropertyValue(static_cast<UChar32>(scalar), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

namespace {

std::string toUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

char asciiUpper(char c) noexcept {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

char asciiLower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string uppercased(std::string_view text) {
    if (isAscii(text)) {
        std::string out(text);
        for (char& c : out) {
            c = asciiUpper(c);
        }
        return out;
    }
    RenderBudget::countUnicodeRead(text.size());
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    return toUtf8(u.toUpper(icu::Locale::getRoot()));
}

std::string lowercased(std::string_view text) {
    if (isAscii(text)) {
        std::string out(text);
        for (char& c : out) {
            c = asciiLower(c);
        }
        return out;
    }
    RenderBudget::countUnicodeRead(text.size());
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    return toUtf8(u.toLower(icu::Locale::getRoot()));
}

namespace {

bool isAsciiSpaceOrLineBreak(char c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == ' ';
}

// Scalars that continue the character before them rather than start one, unless that is a
// control character (a tab or a line break), which always stands alone.
bool extendsCharacter(UChar32 scalar) noexcept {
    const auto kind = u_getIntPropertyValue(scalar, UCHAR_GRAPHEME_CLUSTER_BREAK);
    return kind == U_GCB_EXTEND || kind == U_GCB_ZWJ || kind == U_GCB_SPACING_MARK;
}

bool isControl(UChar32 scalar) noexcept {
    const auto kind = u_getIntPropertyValue(scalar, UCHAR_GRAPHEME_CLUSTER_BREAK);
    return kind == U_GCB_CONTROL || kind == U_GCB_CR || kind == U_GCB_LF;
}

// The full title-case mappings of the scalars that start words, one or several scalars each
// ("ß" becomes "Ss"), made once per scalar.
class TitleCases {
public:
    const std::string& of(UChar32 scalar) {
        auto [entry, added] = mappings_.try_emplace(scalar);
        if (added) {
            icu::UnicodeString u(scalar);
            u.toTitle(nullptr, icu::Locale::getRoot(),
                      U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_BREAK_ADJUSTMENT);
            u.toUTF8String(entry->second);
        }
        return entry->second;
    }

private:
    std::unordered_map<UChar32, std::string> mappings_;
};

// The full lower-case mapping of a scalar on its own. In the root locale it is the simple
// mapping but for two scalars: a capital I with a dot keeps the dot as a combining mark, and a
// capital sigma, whose final form depends on what follows, becomes the plain small sigma, as it
// does alone.
void appendLowered(std::string& out, UChar32 scalar) {
    if (scalar == 0x0130) {
        out.append("i\xCC\x87");
    } else {
        appendScalar(out, u_tolower(scalar));
    }
}

}  // namespace

std::string capitalizedWords(std::string_view text) {
    std::string out;
    if (isAscii(text)) {
        // One byte is one character here, a carriage return and line feed pair aside, which is
        // a line break either way. A word starts after white space, so each byte is decided by
        // the one before it alone, and the loop runs on whole vectors of bytes.
        out.resize(text.size());
        if (!text.empty()) {
            out[0] = asciiUpper(text[0]);
        }
        for (std::size_t i = 1; i < text.size(); ++i) {
            out[i] =
                isAsciiSpaceOrLineBreak(text[i - 1]) ? asciiUpper(text[i]) : asciiLower(text[i]);
        }
        return out;
    }
    RenderBudget::countUnicodeRead(text.size());
    // Scalar by scalar: a word's first character takes the title case of its first scalar and
    // the lower case of the rest, every other character the lower case of all of its scalars, so
    // the characters need not be found. Only white space does: the marks that extend it belong
    // to it, and the word starts after them.
    out.reserve(text.size());
    TitleCases titleCases;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    bool atWordStart = true;
    // Whether the last scalar was white space that the scalars after it may extend.
    bool inSpace = false;
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t start = i;
        UChar32 scalar;
        U8_NEXT(bytes, i, length, scalar);
        if (scalar < 0) {
            scalar = 0xFFFD;
        } else if (const bool space = isSpaceOrLineBreak(static_cast<char32_t>(scalar));
                   space || (inSpace && scalar >= 0x80 && extendsCharacter(scalar))) {
            out.append(
                text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
            atWordStart = true;
            if (space) {
                inSpace = scalar == ' ' || (scalar >= 0x80 && !isControl(scalar));
            }
            continue;
        }
        inSpace = false;
        if (atWordStart) {
            if (scalar < 0x80) {
                out.push_back(asciiUpper(static_cast<char>(scalar)));
            } else {
                out.append(titleCases.of(scalar));
            }
            atWordStart = false;
        } else if (scalar < 0x80) {
            out.push_back(asciiLower(static_cast<char>(scalar)));
        } else {
            appendLowered(out, scalar);
        }
    }
    return out;
}

bool isSpaceOrLineBreak(char32_t scalar) noexcept {
    if ((scalar >= 0x09 && scalar <= 0x0D) || scalar == 0x20 || scalar == 0x85) {
        return true;
    }
    if (scalar < 0x80) {
        return false;
    }
    const auto type = u_charType(static_cast<UChar32>(scalar));
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

ScalarSet::ScalarSet(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const Scalar scalar = scalarAt(text, at);
        at += scalar.length;
        if (scalar.value < 128) {
            ascii_[scalar.value / 64] |= std::uint64_t{1} << (scalar.value % 64);
        } else {
            others_.push_back(scalar.value);
        }
    }
    std::sort(others_.begin(), others_.end());
    others_.erase(std::unique(others_.begin(), others_.end()), others_.end());
}

bool ScalarSet::containsBeyondAscii(char32_t scalar) const {
    return std::binary_search(others_.begin(), others_.end(), scalar);
}

Scalar scalarAt(std::string_view text, std::size_t offset) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    auto i = static_cast<int32_t>(offset);
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
        c = 0xFFFD;
    }
    return {static_cast<char32_t>(c), offset, static_cast<std::size_t>(i) - offset};
}

std::optional<Scalar> scalarBefore(std::string_view text, std::size_t end) {
    // A scalar takes at most four bytes; offsets within them fit ICU's.
    const std::size_t start = end > 4 ? end - 4 : 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data() + start);
    auto i = static_cast<std::int32_t>(end - start);
    UChar32 c = 0;
    U8_PREV(bytes, 0, i, c);
    if (c < 0) {
        return std::nullopt;
    }
    return Scalar{static_cast<char32_t>(c), start + static_cast<std::size_t>(i),
                  end - start - static_cast<std::size_t>(i)};
}

std::vector<Scalar> scalars(std::string_view text) {
    std::vector<Scalar> out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            c = 0xFFFD;
        }
        out.push_back({static_cast<char32_t>(c), static_cast<std::size_t>(start),
                       static_cast<std::size_t>(i - start)});
    }
    return out;
}

}  // namespace templates::unicode
