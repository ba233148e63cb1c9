// Key names, model choices and the table between the settings' key codes and this machine's.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "quillora/settings/Hotkey.h"
#include "quillora/settings/KeyTable.h"
#include "quillora/settings/ModelChoice.h"

namespace quillora {
namespace {

// Pins down how Hotkey names a key, how ModelChoice maps to its stored text and to speech models,
// and that the key table converts settings key codes to evdev and X11 codes and back. Naming is
// checked in order of precedence: the modifier and special-key tables first, then the typed
// characters, then a "Key N" fallback. The table tests walk every code below 128 to show that no
// two keys share an evdev code and that every named key has one.
TEST(Hotkey, NamesAKeyByTableThenTypedCharactersThenCode) {
    struct Case {
        uint16_t keyCode;
        QString characters;
        QString name;
    };
    // Typed characters are trimmed and upper-cased, so "q" gives "Q" and " ä\n" gives "Ä".
    // Whitespace alone falls through to "Key 0". Code 59 typing "x" keeps its table name.
    const std::vector<Case> cases{
        {59, QStringLiteral("x"), QStringLiteral("Left Control")},  // tables come first
        {63, {}, QStringLiteral("Fn")},
        {49, QStringLiteral(" "), QStringLiteral("Space")},
        {111, {}, QStringLiteral("F12")},
        {12, QStringLiteral("q"), QStringLiteral("Q")},
        {10, QStringLiteral("§"), QStringLiteral("§")},
        {0, QStringLiteral(" ä\n"), QStringLiteral("Ä")},
        {0, QStringLiteral(" \n"), QStringLiteral("Key 0")},
        {200, {}, QStringLiteral("Key 200")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyCode);
        // The expected value is a whole Hotkey, so the code and the name must both match.
        EXPECT_EQ(Hotkey::make(c.keyCode, c.characters), (Hotkey{c.keyCode, c.name}));
    }
}

TEST(Hotkey, EqualOnlyWhenCodeAndNameAre) {
    EXPECT_EQ((Hotkey{61, QStringLiteral("A")}), (Hotkey{61, QStringLiteral("A")}));
    EXPECT_NE((Hotkey{61, QStringLiteral("A")}), (Hotkey{61, QStringLiteral("B")}));
    EXPECT_NE((Hotkey{61, QStringLiteral("A")}), (Hotkey{62, QStringLiteral("A")}));
}

// Each raw value parses back to the choice it came from. Parsing is case-sensitive, so "Balanced"
// and empty text give nullopt.
TEST(ModelChoice, RawValuesAndModels) {
    std::vector<QString> raw;
    for (ModelChoice choice : allModelChoices) {
        raw.push_back(rawValue(choice));
        EXPECT_EQ(modelChoiceFromRawValue(rawValue(choice)), choice);
    }
    // This also fixes the order of allModelChoices, from fast to best.
    EXPECT_EQ(raw, (std::vector<QString>{"fast", "balanced", "best"}));
    EXPECT_EQ(modelChoiceFromRawValue(QStringLiteral("Balanced")), std::nullopt);
    EXPECT_EQ(modelChoiceFromRawValue(QString()), std::nullopt);
    EXPECT_EQ(speechModel(ModelChoice::fast), QStringLiteral("base.en"));
    EXPECT_EQ(speechModel(ModelChoice::balanced), QStringLiteral("small.en"));
    EXPECT_EQ(speechModel(ModelChoice::best), QStringLiteral("large-v3-v20240930_turbo_632MB"));
}

// Known keys of a PC keyboard under the usual evdev keymap (xmodmap -pk on any Xorg server).
TEST(KeyTable, MapsKnownKeysBothWays) {
    struct Case {
        uint16_t keyCode;
        int evdev;
        unsigned x11;
    };
    // In every row the X11 keycode is the evdev code plus 8; for example, F8 is evdev 66 and X11
    // 74.
    const std::vector<Case> cases{
        {61, 100, 108},   // Right Option: right Alt
        {59, 29, 37},     // left Control
        {55, 125, 133},   // left Command: left Super
        {0, 30, 38},      // A
        {12, 16, 24},     // Q
        {9, 47, 55},      // V
        {49, 57, 65},     // Space
        {51, 14, 22},     // Delete: Backspace
        {114, 110, 118},  // Help: Insert
        {100, 66, 74},    // F8
        {105, 183, 191},  // F13
        {53, 1, 9},       // Escape
        {57, 58, 66},     // Caps Lock
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyCode);
        EXPECT_EQ(keys::evdevCode(c.keyCode), c.evdev);
        EXPECT_EQ(keys::keyCodeForEvdev(c.evdev), c.keyCode);
        EXPECT_EQ(keys::x11KeyCode(c.keyCode), c.x11);
        EXPECT_EQ(keys::keyCodeForX11(c.x11), c.keyCode);
    }
}

TEST(KeyTable, EveryNamedKeyIsOnePhysicalKey) {
    std::set<uint16_t> named;
    for (const auto& [code, name] : Hotkey::modifierNames()) {
        named.insert(code);
    }
    for (const auto& [code, name] : Hotkey::specialNames()) {
        named.insert(code);
    }
    std::map<int, uint16_t> byEvdev;
    // The key codes under test all lie below 128, so this walk covers every named key.
    for (uint16_t code = 0; code < 128; ++code) {
        auto evdev = keys::evdevCode(code);
        if (!evdev) {
            EXPECT_FALSE(named.contains(code)) << "named key " << code << " has no evdev code";
            continue;
        }
        // emplace returns false when the evdev code is already taken, and the message then names
        // both keys.
        EXPECT_TRUE(byEvdev.emplace(*evdev, code).second)
            << "keys " << byEvdev[*evdev] << " and " << code << " share evdev " << *evdev;
        // Each code that has an evdev code must map back to itself.
        EXPECT_EQ(keys::keyCodeForEvdev(*evdev), code);
    }
    // fn / Globe exists for the input layer but lies beyond X11's keycodes.
    EXPECT_EQ(keys::evdevCode(63), 464);
    // Its evdev code 464 plus 8 gives 472, which lies beyond X11's largest keycode of 255, so it
    // has no X11 keycode.
    EXPECT_EQ(keys::x11KeyCode(63), std::nullopt);
    // X11 keycodes start at 8, so 7, like 256 on the next line, lies outside the range and maps to
    // no key.
    EXPECT_EQ(keys::keyCodeForX11(7), std::nullopt);
    EXPECT_EQ(keys::keyCodeForX11(256), std::nullopt);
    // A code with no entry in the table gives nullopt rather than a guessed code.
    EXPECT_EQ(keys::evdevCode(500), std::nullopt);
}

}  // namespace
}  // namespace quillora
