#pragma once

// Conversions between UTF-8 and UTF-16 shared by the configuration types. Private to the module.

#include <cstddef>
#include <string>
#include <string_view>

namespace hub::detail {

// ICU counts in 32-bit ints: longer texts go to it in pieces of at most this many bytes or units
// (at least 4 and 2), cut where no sequence is split. The result does not depend on the piece
// size.
inline constexpr std::size_t conversionPiece = std::size_t{1} << 28;

// Ill-formed sequences become U+FFFD.
std::u16string utf8ToUtf16(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string utf16ToUtf8(std::u16string_view units, std::size_t piece = conversionPiece);
// Appends the UTF-16 form of UTF-8 text to `out`.
void appendUtf16(std::u16string& out, std::string_view text, std::size_t piece = conversionPiece);

// Text as the configuration types keep it ("stored" text): UTF-8, except that an unpaired
// surrogate, which only text given as UTF-16 code units can hold, takes the three bytes that UTF-8
// would give its value. Stored text and code unit sequences map one to one: a surrogate pair is
// always the four bytes of its scalar, never two halves.

// The stored form of code units, each as it is.
std::string storedFromUnits(std::u16string_view units);
// The stored form of UTF-8 text: the text itself when it is well-formed, else the text with what
// is ill-formed replaced as utf8ToUtf16 replaces it.
std::string storedFromUtf8(std::string_view text);
// Writes the code units of stored text to `out`, which has room for one a byte, and returns how
// many there are.
std::size_t writeUnitsOfStored(std::string_view stored, char16_t* out) noexcept;
std::u16string unitsOfStored(std::string_view stored);
// How many code units the stored text holds.
std::size_t unitCountOfStored(std::string_view stored) noexcept;
// Whether the stored text holds an unpaired surrogate (so is not UTF-8 as it stands).
bool holdsUnpairedSurrogate(std::string_view stored) noexcept;
// The scalar (or unpaired surrogate) of stored text that starts at `position`, which moves past it.
char32_t nextOfStored(std::string_view stored, std::size_t& position) noexcept;
// Appends the stored form of one scalar (or unpaired surrogate).
void appendStored(std::string& out, char32_t c);

}  // namespace hub::detail
