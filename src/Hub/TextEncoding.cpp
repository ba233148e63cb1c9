#include "TextEncoding.h"

#include "Utf8Text.h"

#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace hub::detail {

namespace {

// Where the next piece of UTF-8 ends: before a byte that starts a sequence, so that no sequence,
// well-formed or not, is split (an ill-formed one is replaced as a whole, as if unsplit).
std::size_t utf8PieceEnd(std::string_view text, std::size_t start, std::size_t piece) {
    if (text.size() - start <= piece) {
        return text.size();
    }
    const std::size_t end = start + piece;
    for (std::size_t back = 0; back < 4; ++back) {
        if ((static_cast<unsigned char>(text[end - back]) & 0xC0) != 0x80) {
            return end - back;
        }
    }
    return end;  // a run of continuation bytes: each stray one is replaced on its own anyway
}

// Where the next piece of UTF-16 ends: never between the two halves of a surrogate pair.
std::size_t utf16PieceEnd(std::u16string_view units, std::size_t start, std::size_t piece) {
    if (units.size() - start <= piece) {
        return units.size();
    }
    const std::size_t end = start + piece;
    const char16_t last = units[end - 1];
    return last >= 0xD800 && last <= 0xDBFF ? end - 1 : end;
}

// The length of the UTF-8 form, an unpaired surrogate counted as the U+FFFD it becomes: the text
// is made at its size at once instead of at three bytes a unit.
std::size_t utf8Length(std::u16string_view units) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t unit = units[i];
        if (unit < 0x80) {
            length += 1;
        } else if (unit < 0x800) {
            length += 2;
        } else if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() &&
                   units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            length += 4;
            ++i;
        } else {
            length += 3;
        }
    }
    return length;
}

}  // namespace

void appendUtf16(std::u16string& out, std::string_view text, std::size_t piece) {
    const std::size_t start = out.size();
    // Most keys and vocabulary entries are ASCII; widen those without calling into ICU.
    std::size_t ascii = 0;
    while (ascii < text.size() && static_cast<unsigned char>(text[ascii]) < 0x80) {
        ++ascii;
    }
    // A UTF-8 sequence never yields more UTF-16 units than it has bytes.
    out.resize(start + text.size());
    for (std::size_t i = 0; i < ascii; ++i) {
        out[start + i] = static_cast<char16_t>(text[i]);
    }
    std::size_t written = start + ascii;
    // Room for the longest sequence, so that a piece can always end before one.
    piece = std::max<std::size_t>(piece, 4);
    for (std::size_t read = ascii; read < text.size();) {
        const std::size_t end = utf8PieceEnd(text, read, piece);
        const auto pieceLength = static_cast<int32_t>(end - read);
        int32_t length = 0;
        UErrorCode status = U_ZERO_ERROR;
        u_strFromUTF8WithSub(out.data() + written, pieceLength, &length, text.data() + read,
                             pieceLength, 0xFFFD, nullptr, &status);
        if (U_FAILURE(status)) {
            std::abort();  // cannot happen: the buffer is large enough, input errors replaced
        }
        written += static_cast<std::size_t>(length);
        read = end;
    }
    out.resize(written);
}

std::u16string utf8ToUtf16(std::string_view text) {
    std::u16string out;
    appendUtf16(out, text);
    return out;
}

std::string utf16ToUtf8(std::u16string_view units, std::size_t piece) {
    std::string out(utf8Length(units), '\0');
    std::size_t written = 0;
    // Room for a surrogate pair, so that a piece can always end before one.
    piece = std::max<std::size_t>(piece, 2);
    for (std::size_t read = 0; read < units.size();) {
        const std::size_t end = utf16PieceEnd(units, read, piece);
        // A piece of n units takes at most 3n bytes, which fits ICU's count.
        const std::size_t room = std::min(out.size() - written, 3 * (end - read));
        int32_t length = 0;
        UErrorCode status = U_ZERO_ERROR;
        u_strToUTF8WithSub(out.data() + written, static_cast<int32_t>(room), &length,
                           units.data() + read, static_cast<int32_t>(end - read), 0xFFFD, nullptr,
                           &status);
        if (U_FAILURE(status)) {
            std::abort();  // cannot happen: the text was measured, unpaired halves replaced
        }
        written += static_cast<std::size_t>(length);
        read = end;
    }
    out.resize(written);
    return out;
}

void appendStored(std::string& out, char32_t c) {
    // The unchecked form writes a surrogate's value as the three bytes it would take.
    char bytes[4];
    int32_t length = 0;
    U8_APPEND_UNSAFE(bytes, length, static_cast<UChar32>(c));
    out.append(bytes, static_cast<std::size_t>(length));
}

std::string storedFromUnits(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size();) {
        // The checked form reads an unpaired surrogate as its own value.
        UChar32 c;
        U16_NEXT(units.data(), i, units.size(), c);
        appendStored(out, static_cast<char32_t>(c));
    }
    return out;
}

std::string storedFromUtf8(std::string_view text) {
    if (isValidUtf8(text)) {
        return std::string(text);
    }
    return utf16ToUtf8(utf8ToUtf16(text));
}

char32_t nextOfStored(std::string_view stored, std::size_t& position) noexcept {
    // The unchecked form reads a surrogate's three bytes as its value.
    UChar32 c = 0;
    U8_NEXT_UNSAFE(stored.data(), position, c);
    return static_cast<char32_t>(c);
}

std::size_t writeUnitsOfStored(std::string_view stored, char16_t* out) noexcept {
    std::size_t count = 0;
    for (std::size_t position = 0; position < stored.size();) {
        // Most keys and vocabulary entries are ASCII.
        if (static_cast<unsigned char>(stored[position]) < 0x80) {
            out[count++] = static_cast<char16_t>(stored[position++]);
            continue;
        }
        const char32_t c = nextOfStored(stored, position);
        U16_APPEND_UNSAFE(out, count, c);
    }
    return count;
}

std::u16string unitsOfStored(std::string_view stored) {
    // No scalar takes more code units than bytes.
    std::u16string units(stored.size(), u'\0');
    units.resize(writeUnitsOfStored(stored, units.data()));
    return units;
}

std::size_t unitCountOfStored(std::string_view stored) noexcept {
    // Every byte but a continuation byte starts one unit; a four-byte scalar takes two.
    std::size_t count = 0;
    for (const char c : stored) {
        const auto byte = static_cast<unsigned char>(c);
        count += (byte & 0xC0) != 0x80 ? (byte >= 0xF0 ? 2 : 1) : 0;
    }
    return count;
}

bool holdsUnpairedSurrogate(std::string_view stored) noexcept {
    // A surrogate's three bytes start with 0xED and 0xA0 to 0xBF; no scalar's do.
    for (std::size_t at = stored.find('\xED'); at != std::string_view::npos;
         at = stored.find('\xED', at + 1)) {
        if (at + 1 < stored.size() && static_cast<unsigned char>(stored[at + 1]) >= 0xA0) {
            return true;
        }
    }
    return false;
}

}  // namespace hub::detail
