#pragma once

// The few X11 calls of the text services, kept apart from Qt (Xlib's macros clash with Qt's
// names). Private to the application.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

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
// to the key monitor first, so it never counts as the user's.
//
// The keys come from the active layout where it has them all; else from another group of the
// keyboard, which is locked for the chord alone; else the missing keysym goes on a keycode that
// types nothing, for the moment: the window reads the chord with that mapping, so it must stay
// until the window has acted on it (unmapSpareKey). `afterKeys`, called only where the keys go,
// sends requests of its own right behind the key events: the server handles them after the keys.
struct SentChord {
    bool sent = false;               // false: no XTest, or no way to type one of the keysyms
    unsigned spareKeycode = 0;       // mapped for the chord, to be unmapped; 0 when none
    std::vector<unsigned> keycodes;  // in the order pressed
};
SentChord sendKeyChord(_XDisplay* display, std::initializer_list<unsigned long> keysyms,
                       const std::function<void()>& afterKeys = {});
// Gives a keycode that sendKeyChord mapped back its emptiness.
void unmapSpareKey(_XDisplay* display, unsigned keycode);

// What a key typed by the user did to the text before the caret of the focused window.
struct TypedKey {
    enum class Effect {
        none,       // a modifier, a function key: nothing
        character,  // typed `character`
        newline,    // Return
        erase,      // BackSpace: the last character went
        unknown,    // a shortcut, a caret movement, a click: anything may stand there now
    };
    Effect effect = Effect::none;
    char32_t character = 0;
    unsigned keycode = 0;  // 0 for a pointer button
    // A paste: Control+V (the key that types "v" in any group of the layout, Shift or not),
    // Shift+Insert, or the middle button going down or up.
    bool paste = false;
    std::uint32_t time = 0;  // the server's time of the event
};

// Key presses and pointer clicks anywhere on the display, as raw input events on a connection of
// its own (none where XInput 2 is missing), and the middle button's release (a paste in some
// programs).
class KeyLog {
public:
    static std::unique_ptr<KeyLog> open();
    ~KeyLog();
    KeyLog(const KeyLog&) = delete;
    KeyLog& operator=(const KeyLog&) = delete;

    int fileDescriptor() const;
    // Everything typed up to now, also what the server has not sent yet, oldest first.
    std::vector<TypedKey> take();

    struct State;
    explicit KeyLog(std::unique_ptr<State> state);

private:
    std::unique_ptr<State> state_;
};

// The top-level window that has the keyboard focus (the one that carries WM_CLASS) and its
// WM_CLASS; window 0 when nothing has it or it cannot be told.
struct FocusedWindow {
    unsigned long window = 0;
    std::string instance;     // WM_CLASS's first part, e.g. "xterm"
    std::string className;    // its second part, e.g. "XTerm"
    long long processId = 0;  // its _NET_WM_PID; 0 when it gives none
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
