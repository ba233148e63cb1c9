#pragma once

// What the active keyboard layout makes of a key, where that decides which keys may be the
// dictation key. Private to the application.

#include "quillora/settings/Hotkey.h"

struct _XDisplay;

namespace quillora::detail {

// Whether the X keycode shifts to the third level (AltGr), the fifth, or to another group in any
// group of the display's keyboard map: held, it is how the user types other characters.
bool shiftsLevel(_XDisplay* display, unsigned x11KeyCode);

// The dictation key for a first launch on the keyboard of $DISPLAY: Right Alt, or Right Control
// where the layout makes Right Alt AltGr (as most layouts but the US one do). Right Alt when
// there is no X display to ask.
Hotkey defaultHotkeyForKeyboard();

}  // namespace quillora::detail
