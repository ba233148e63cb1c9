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

}  // namespace hub::detail
