/*
 * Names keys by numeric key code and builds Hotkey values from those codes. Two fixed tables, one
 * of modifier keys and one of special keys, give a code its display name. make falls back to the
 * typed character, upper-cased, and then to a numbered name. A further table gives each modifier
 * code a bit mask, and a small set holds the codes listed as disallowed. Every table is a
 * function-local static, built once on first use; C++ makes that first build thread-safe.
 */
#include "quillora/settings/Hotkey.h"

namespace quillora {

// Code 61 is in the modifier table, so make names it "Right Alt" and ignores the empty typed text.
Hotkey Hotkey::defaultKey() {
    return make(61, {});
}

// Code 62 takes its table name, "Right Control".
Hotkey Hotkey::altGrDefaultKey() {
    return make(62, {});
}

// Holds the same nine codes as the modifier name table, each paired with its own mask value.
const std::unordered_map<uint16_t, uint64_t>& Hotkey::modifierMasks() {
    static const std::unordered_map<uint16_t, uint64_t> masks{
        {59, 0x1},  {62, 0x2000}, {56, 0x2},  {60, 0x4},      {55, 0x8},
        {54, 0x10}, {58, 0x20},   {61, 0x40}, {63, 0x800000},
    };
    return masks;
}

// As a PC keyboard labels them: Option is Alt, Command is Super (the Windows logo key).
const std::unordered_map<uint16_t, QString>& Hotkey::modifierNames() {
    static const std::unordered_map<uint16_t, QString> names{
        {59, QStringLiteral("Left Control")}, {62, QStringLiteral("Right Control")},
        {56, QStringLiteral("Left Shift")},   {60, QStringLiteral("Right Shift")},
        {55, QStringLiteral("Left Super")},   {54, QStringLiteral("Right Super")},
        {58, QStringLiteral("Left Alt")},     {61, QStringLiteral("Right Alt")},
        {63, QStringLiteral("Fn")},
    };
    return names;
}

// Return is the main Enter key, Delete is Backspace, Forward Delete is Delete and Help is
// Insert (KeyTable.cpp).
const std::unordered_map<uint16_t, QString>& Hotkey::specialNames() {
    static const std::unordered_map<uint16_t, QString> names{
        {49, QStringLiteral("Space")},        {36, QStringLiteral("Enter")},
        {76, QStringLiteral("Keypad Enter")}, {48, QStringLiteral("Tab")},
        {51, QStringLiteral("Backspace")},    {117, QStringLiteral("Delete")},
        {115, QStringLiteral("Home")},        {119, QStringLiteral("End")},
        {116, QStringLiteral("Page Up")},     {121, QStringLiteral("Page Down")},
        {114, QStringLiteral("Insert")},      {123, QStringLiteral("Left Arrow")},
        {124, QStringLiteral("Right Arrow")}, {125, QStringLiteral("Down Arrow")},
        {126, QStringLiteral("Up Arrow")},    {122, QStringLiteral("F1")},
        {120, QStringLiteral("F2")},          {99, QStringLiteral("F3")},
        {118, QStringLiteral("F4")},          {96, QStringLiteral("F5")},
        {97, QStringLiteral("F6")},           {98, QStringLiteral("F7")},
        {100, QStringLiteral("F8")},          {101, QStringLiteral("F9")},
        {109, QStringLiteral("F10")},         {103, QStringLiteral("F11")},
        {111, QStringLiteral("F12")},         {105, QStringLiteral("F13")},
        {107, QStringLiteral("F14")},         {113, QStringLiteral("F15")},
        {106, QStringLiteral("F16")},         {64, QStringLiteral("F17")},
        {79, QStringLiteral("F18")},          {80, QStringLiteral("F19")},
        {90, QStringLiteral("F20")},
    };
    return names;
}

// Holds two codes and is built once on first call, like the tables above.
const std::unordered_set<uint16_t>& Hotkey::disallowed() {
    static const std::unordered_set<uint16_t> keys{53, 57};
    return keys;
}

// Modifier names are looked up before special names. The two tables share no code, so the order
// does not change the result. A code found in neither table gives an empty string, which make
// reads as "no table name".
QString Hotkey::tableName(uint16_t keyCode) {
    if (auto it = modifierNames().find(keyCode); it != modifierNames().end()) {
        return it->second;
    }
    if (auto it = specialNames().find(keyCode); it != specialNames().end()) {
        return it->second;
    }
    return {};
}

// Example: code 61 gives "Right Alt" whatever was typed. Code 200 is in no table, so typed " a "
// gives "A", and with nothing typed it gives "Key 200".
Hotkey Hotkey::make(uint16_t keyCode, const QString& charactersIgnoringModifiers) {
    if (QString name = tableName(keyCode); !name.isEmpty()) {
        return {keyCode, name};
    }
    // Typed text that is only white space trims to empty, so such a key falls through to the
    // numbered name.
    QString typed = charactersIgnoringModifiers.trimmed();
    if (!typed.isEmpty()) {
        return {keyCode, typed.toUpper()};
    }
    return {keyCode, QStringLiteral("Key %1").arg(keyCode)};
}

}  // namespace quillora
