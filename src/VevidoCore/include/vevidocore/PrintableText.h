#pragma once

#include <string>
#include <string_view>

namespace vevidocore {

// The text with its control characters shown escaped ("\x1b"), so that a name or a value from a
// file, an answer or the command line cannot garble the message that quotes it, or the terminal
// that shows the message: every byte below 0x20, 0x7f, and the C1 controls U+0080 to U+009F as
// UTF-8 writes them (each of their two bytes escaped). Everything else passes as it is, so a text
// escaped once is left alone the second time.
std::string printable(std::string_view text);

}  // namespace vevidocore
