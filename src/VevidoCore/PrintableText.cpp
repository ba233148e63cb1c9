/*
 * Escapes control characters so text can be shown safely: C0 bytes and DEL become "\xNN", a UTF-8
 * C1 control (0xC2 then 0x80–0x9F) becomes two such escapes, and every other byte passes through
 * unchanged.
 */
#include "vevidocore/PrintableText.h"

#include <fmt/format.h>

namespace vevidocore {

std::string printable(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Masking with 0xe0 accepts only second bytes 0x80–0x9F, so "\xc2\x85" is escaped while
        // "\xc2\xa0" is kept as is; a 0xC2 at the very end is copied plainly.
        const bool c1 = byte == 0xc2 && i + 1 < text.size() &&
                        (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80;
        if (byte < 0x20 || byte == 0x7f) {
            shown += fmt::format("\\x{:02x}", byte);
        } else if (c1) {
            // The pre-increment consumes the second byte, so the loop's own increment moves past
            // the pair.
            shown += fmt::format("\\x{:02x}\\x{:02x}", byte, static_cast<unsigned char>(text[++i]));
        } else {
            shown += text[i];
        }
    }
    return shown;
}

}  // namespace vevidocore
