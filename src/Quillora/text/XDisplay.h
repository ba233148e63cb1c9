#pragma once

// The few X11 calls of the text services, kept apart from Qt (Xlib's macros clash with Qt's
// names). Private to the application.

#include <initializer_list>
#include <memory>
#include <string>

struct _XDisplay;

namespace quillora::detail {

struct XDisplayDeleter {
    void operator()(_XDisplay* display) const noexcept;
};
// A connection of our own to the X server of DISPLAY; empty when there is none.
using XDisplay = std::unique_ptr<_XDisplay, XDisplayDeleter>;
XDisplay openDisplay();

// Presses the keys of the keysyms in order and releases them in reverse order through XTest:
// the focused window takes the chord as typed (Control_L, v is Control+V). Each event is announced
// to the key monitor first, so it never counts as the user's. False when it could not be sent (no
// XTest, or a keysym without a key in the keyboard map).
bool sendKeyChord(_XDisplay* display, std::initializer_list<unsigned long> keysyms);

// The top-level window that has the keyboard focus (the one that carries WM_CLASS) and its
// WM_CLASS; window 0 when nothing has it or it cannot be told.
struct FocusedWindow {
    unsigned long window = 0;
    std::string instance;   // WM_CLASS's first part, e.g. "xterm"
    std::string className;  // its second part, e.g. "XTerm"
};
FocusedWindow focusedWindow(_XDisplay* display);

// The atom of the name, made when missing.
unsigned long internAtom(_XDisplay* display, const char* name);

// Appends nothing to a property of the window: its owner gets a PropertyNotify event that
// carries the server's current time.
void touchProperty(_XDisplay* display, unsigned long window, unsigned long atom);

// The window that owns the selection (such as "CLIPBOARD" or "PRIMARY") now (0: nobody).
unsigned long selectionOwner(_XDisplay* display, const char* selection);

// Whether a compositing manager runs on the display's default screen: only then do the
// transparent parts of a window show what lies beneath.
bool compositingManagerRunning(_XDisplay* display);

// Whether the server lets us read every key event (XInput2 2.0 or later) and post synthetic
// ones (XTest).
bool inputExtensionsUsable(_XDisplay* display);

}  // namespace quillora::detail
