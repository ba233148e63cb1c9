// The key monitor's decisions, one sequence of events per case: what each event reports and
// whether it passes on to the applications.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillora/input/HotkeyFilter.h"

namespace quillora {
namespace {

// Drives a fresh HotkeyFilter per case through a scripted list of steps and compares a text form
// of each result with what the step expects. Steps are key events (key-down, key-up, modifier flag
// changes) or calls that replace the hotkey, start capture or cancel it. describe() turns each
// FilterOutcome into "<action>/<pass|swallow>", and the setter calls become "interrupt" or "-". A
// case first installs its hotkey and then runs its steps in order, because the filter's answer to
// each event depends on what earlier steps left held or captured.
constexpr int kF8 = 100;
constexpr int kF5 = 96;
constexpr int kOne = 18;
constexpr int kSpace = 49;
constexpr int kReturn = 36;
constexpr int kA = 0;
constexpr int kQ = 12;
constexpr int kEscape = 53;
constexpr int kCapsLock = 57;
constexpr int kLeftControl = 59;
constexpr int kLeftShift = 56;
constexpr int kLeftOption = 58;
constexpr int kRightOption = 61;
constexpr int kFn = 63;

// One scripted action. Only Kind::event reads event, only Kind::setHotkey reads hotkey, and
// expected is compared with the rendered result of the action.
struct Step {
    enum class Kind { event, setHotkey, startCapture, cancelCapture } kind = Kind::event;
    KeyEvent event;
    int hotkey = 0;
    // "<report>/<pass|swallow>" for events, "<report>" for the rest; "-" reports nothing.
    std::string expected;
};

// The third KeyEvent slot holds the modifier bits (flags() fills it) and is 0 here. The characters
// are what capture looks at to refuse a key that types text, as the Q, 1, Space and Return steps
// expect.
Step down(int code, const char* characters, std::string expected) {
    return {Step::Kind::event,
            {KeyEventType::keyDown, code, 0, QString::fromUtf8(characters)},
            0,
            std::move(expected)};
}
// A key-down that types nothing, as used for F-keys, Escape, Caps Lock and the codes -1 and 70000.
Step down(int code, std::string expected) {
    return down(code, "", std::move(expected));
}
// A key-up carries neither characters nor modifier bits.
Step up(int code, std::string expected) {
    return {Step::Kind::event, {KeyEventType::keyUp, code, 0, {}}, 0, std::move(expected)};
}
// bits is the whole modifier state after the change, not just the key's own bit. The cases expect
// press or release from whether the hotkey's own bit is in it: 0x61 after 0x21 reports press for
// Right Option, a repeated 0x61 reports nothing, and 0x21 then reports release.
Step flags(int code, uint64_t bits, std::string expected) {
    return {
        Step::Kind::event, {KeyEventType::flagsChanged, code, bits, {}}, 0, std::move(expected)};
}
// A modifier that is AltGr in the layout going down or up.
Step altGr(int code, uint64_t bits, std::string expected) {
    // The fifth KeyEvent field set to true is what marks the change as AltGr. During capture the
    // cases expect such a key to be refused with Refusal::levelThreeShift, rendered " (AltGr)",
    // while the event still passes.
    return {Step::Kind::event,
            {KeyEventType::flagsChanged, code, bits, {}, true},
            0,
            std::move(expected)};
}
// The expected text is "interrupt" when setHotkey() returns true. The cases expect that whenever a
// hold is in progress, even when the new key equals the held one.
Step setHotkey(int code, std::string expected) {
    return {Step::Kind::setHotkey, {}, code, std::move(expected)};
}
// Reports "interrupt" when starting capture cut short a hold, as in the case that starts capture
// while F8 is down.
Step startCapture(std::string expected) {
    return {Step::Kind::startCapture, {}, 0, std::move(expected)};
}
// cancelCapture() returns nothing, so its step always expects "-".
Step cancelCapture() {
    return {Step::Kind::cancelCapture, {}, 0, "-"};
}

// A capture names the key and its code, so F8 gives "capture F8 100/swallow", and Escape, which
// captures no key, gives "capture nothing". A refusal names the key and adds " (AltGr)" or "
// (text)" for the kind of refusal.
std::string describe(const FilterOutcome& outcome) {
    std::string text;
    switch (outcome.action) {
        case FilterOutcome::Action::none:
            text = "-";
            break;
        case FilterOutcome::Action::press:
            text = "press";
            break;
        case FilterOutcome::Action::release:
            text = "release";
            break;
        case FilterOutcome::Action::interrupt:
            text = "interrupt";
            break;
        case FilterOutcome::Action::capture:
            text = outcome.captured ? "capture " + outcome.captured->name.toStdString() + " " +
                                          std::to_string(outcome.captured->keyCode)
                                    : "capture nothing";
            break;
        case FilterOutcome::Action::refuse:
            text = "refuse " + outcome.captured->name.toStdString() +
                   (outcome.refusal == FilterOutcome::Refusal::levelThreeShift ? " (AltGr)"
                                                                               : " (text)");
            break;
    }
    return text + (outcome.pass ? "/pass" : "/swallow");
}

// The key is built from its code alone, with no characters. Its name therefore comes from the key
// tables or falls back to "Key N", which makes it comparable to what capture produces.
Hotkey keyFor(int code) {
    return Hotkey::make(static_cast<uint16_t>(code), {});
}

// name labels failures through SCOPED_TRACE. hotkey is the key installed before the first step.
struct Case {
    const char* name;
    int hotkey;
    std::vector<Step> steps;
};

TEST(HotkeyFilter, DecidesEveryEventOfASequence) {
    // A hotkey that is an ordinary key is swallowed on its down, its auto-repeats and its up. A
    // modifier hotkey always passes, so applications still see the modifier state. A non-modifier
    // key-down from any other key, including codes -1 and 70000, interrupts a hold; another
    // modifier does not.
    const std::vector<Case> cases{
        {"ordinary key held with auto-repeat: one press, all swallowed",
         kF8,
         {down(kF8, "press/swallow"), down(kF8, "-/swallow"), down(kF8, "-/swallow"),
          up(kF8, "release/swallow")}},
        {"ordinary key: a stray key-up is swallowed, other keys and modifiers pass",
         kF8,
         {up(kF8, "-/swallow"), down(kA, "-/pass"), up(kA, "-/pass"),
          flags(kLeftShift, 0x2, "-/pass")}},
        {"ordinary key: another key interrupts and passes; a modifier does not",
         kF8,
         {down(kF8, "press/swallow"), flags(kLeftShift, 0x2, "-/pass"), down(kA, "interrupt/pass"),
          up(kA, "-/pass"), up(kF8, "-/swallow")}},
        {"modifier key: a letter interrupts and passes, the later release reports nothing",
         kRightOption,
         {flags(kRightOption, 0x40, "press/pass"), down(kA, "interrupt/pass"), up(kA, "-/pass"),
          flags(kRightOption, 0x0, "-/pass")}},
        {"modifier key: another modifier during the hold does not interrupt",
         kRightOption,
         {flags(kRightOption, 0x40, "press/pass"), flags(kLeftShift, 0x42, "-/pass"),
          flags(kLeftShift, 0x40, "-/pass"), up(kA, "-/pass"),
          flags(kRightOption, 0x0, "release/pass")}},
        {"modifier key: only its own bit counts, with other modifiers down",
         kRightOption,
         {flags(kLeftControl, 0x1, "-/pass"), flags(kLeftOption, 0x21, "-/pass"),
          flags(kRightOption, 0x61, "press/pass"), flags(kRightOption, 0x61, "-/pass"),
          flags(kRightOption, 0x21, "release/pass"), flags(kRightOption, 0x21, "-/pass")}},
        {"fn / Globe is a modifier key",
         kFn,
         {flags(kFn, 0x800000, "press/pass"), flags(kFn, 0x0, "release/pass")}},
        {"capture: Escape cancels; its key-down and one key-up are swallowed",
         kF8,
         {startCapture("-"), down(kEscape, "capture nothing/swallow"), up(kEscape, "-/swallow"),
          up(kEscape, "-/pass"), down(kF8, "press/swallow")}},
        {"capture: Caps Lock and keys without a code leave it on; an F-key ends it",
         kRightOption,
         {startCapture("-"), down(kCapsLock, "-/swallow"), flags(kCapsLock, 0x10000, "-/pass"),
          down(-1, "-/swallow"), down(70000, "-/swallow"), down(kF8, "capture F8 100/swallow"),
          up(kF8, "-/swallow"), up(kF8, "-/pass")}},
        {"capture: keys that type text are refused, their key-up swallowed, capture goes on",
         kRightOption,
         {startCapture("-"), down(kQ, "q", "refuse Q (text)/swallow"), up(kQ, "-/swallow"),
          down(kOne, "1", "refuse 1 (text)/swallow"), up(kOne, "-/swallow"),
          down(kSpace, " ", "refuse Space (text)/swallow"), up(kSpace, "-/swallow"),
          down(kReturn, "\r", "refuse Enter (text)/swallow"), up(kReturn, "-/swallow"),
          down(kF8, "capture F8 100/swallow")}},
        {"capture: AltGr is refused, its changes pass, and another modifier is taken",
         kF8,
         {startCapture("-"), altGr(kRightOption, 0x40, "refuse Right Alt (AltGr)/pass"),
          altGr(kRightOption, 0x0, "-/pass"),
          flags(kLeftControl, 0x1, "capture Left Control 59/pass")}},
        {"capture: a modifier going down becomes the key and passes",
         kF8,
         {startCapture("-"), flags(kLeftShift, 0x0, "-/pass"), up(kA, "-/pass"),
          flags(kRightOption, 0x40, "capture Right Alt 61/pass"),
          flags(kRightOption, 0x0, "-/pass")}},
        {"capture: the dictation key itself is captured, not pressed",
         kF8,
         {startCapture("-"), down(kF8, "capture F8 100/swallow"), up(kF8, "-/swallow")}},
        {"capture during a hold interrupts it first",
         kF8,
         {down(kF8, "press/swallow"), startCapture("interrupt"), up(kF8, "-/pass"),
          down(kF5, "capture F5 96/swallow")}},
        {"cancelled capture: the next key is handled as usual",
         kF8,
         {startCapture("-"), cancelCapture(), down(kA, "-/pass"), down(kF8, "press/swallow")}},
        {"replacing the key during a hold interrupts, even with the same key",
         kRightOption,
         {flags(kRightOption, 0x40, "press/pass"), setHotkey(kF8, "interrupt"),
          flags(kRightOption, 0x0, "-/pass"), down(kF8, "press/swallow"),
          setHotkey(kF8, "interrupt"), up(kF8, "-/swallow"), setHotkey(kRightOption, "-")}},
        {"a key without a code never matches but interrupts a hold",
         kF8,
         {down(-1, "-/pass"), down(kF8, "press/swallow"), down(70000, "interrupt/pass")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new filter, so a held key or an open capture never carries over from
        // the case before.
        HotkeyFilter filter;
        EXPECT_EQ(filter.hotkey(), Hotkey::defaultKey());
        // setHotkey() returns true only when it interrupts a hold, and a new filter holds nothing,
        // so this returns false for every case.
        EXPECT_FALSE(filter.setHotkey(keyFor(c.hotkey)));
        // An index rather than a range loop, so a failure can name the step number.
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            std::string actual;
            switch (step.kind) {
                case Step::Kind::event:
                    actual = describe(filter.handle(step.event));
                    break;
                case Step::Kind::setHotkey:
                    // The bool result, rendered the same way as the expected strings of the
                    // setHotkey steps.
                    actual = filter.setHotkey(keyFor(step.hotkey)) ? "interrupt" : "-";
                    break;
                case Step::Kind::startCapture:
                    actual = filter.startCapture() ? "interrupt" : "-";
                    break;
                case Step::Kind::cancelCapture:
                    // Cancelling has no result to compare, so only the events that follow show its
                    // effect.
                    filter.cancelCapture();
                    actual = "-";
                    break;
            }
            // The step index is streamed in because one case can fail at several steps.
            EXPECT_EQ(actual, step.expected) << "step " << i;
        }
    }
}

}  // namespace
}  // namespace quillora
