#pragma once

// What an application tells assistive technologies about its focused text, over the desktop's
// accessibility bus (AT-SPI), which GTK applications serve and Qt ones where accessibility is on.
// Private to the application.

#include <QString>

#include <chrono>
#include <optional>

namespace quillora::detail {

// The character just before the caret in the focused object of the application that runs as
// this process: empty at the start of its text. Blocks for up to `budget`: call it from a thread
// of its own (any thread; one search runs at a time). Nothing where it cannot be told: no
// accessibility bus, the application is not on it, its focused object has no text, or it did
// not answer within `budget` (a large window takes many questions to search).
std::optional<QString> textBeforeCaret(
    long long processId, std::chrono::milliseconds budget = std::chrono::milliseconds(250));

}  // namespace quillora::detail
