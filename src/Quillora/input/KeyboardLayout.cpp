#include "input/KeyboardLayout.h"

#include "quillora/settings/KeyTable.h"
#include "text/XDisplay.h"

// Xlib's macros clash with Qt's names: it comes last.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace quillora::detail {

bool shiftsLevel(Display* display, unsigned x11KeyCode) {
    if (!display || x11KeyCode < 8 || x11KeyCode > 255) {
        return false;
    }
    // A group the key does not have gives no symbol.
    for (int group = 0; group < XkbNumKbdGroups; ++group) {
        switch (XkbKeycodeToKeysym(display, static_cast<KeyCode>(x11KeyCode), group, 0)) {
            case XK_ISO_Level3_Shift:
            case XK_ISO_Level3_Latch:
            case XK_ISO_Level3_Lock:
            case XK_ISO_Level5_Shift:
            case XK_ISO_Level5_Latch:
            case XK_ISO_Level5_Lock:
            case XK_Mode_switch:
                return true;
            default:
                break;
        }
    }
    return false;
}

Hotkey defaultHotkeyForKeyboard() {
    const Hotkey rightAlt = Hotkey::defaultKey();
    const XDisplay display = openDisplay();
    const auto keycode = keys::x11KeyCode(rightAlt.keyCode);
    if (display && keycode && shiftsLevel(display.get(), *keycode)) {
        return Hotkey::altGrDefaultKey();
    }
    return rightAlt;
}

}  // namespace quillora::detail
