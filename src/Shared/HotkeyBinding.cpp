/*
 * Converts one key with its modifiers between stored text, key events, Qt modifiers, printed
 * symbols and menu characters. A key event passes through KeyPositions for its key code and
 * through mask() for its modifier bits; displayString() turns both into text with label() and
 * displayText(). The lookup tables are built at first use and then only read. labels() is derived
 * from menuKeys(), so a change to the menu characters also changes what is printed.
 */
#include "Shared/HotkeyBinding.h"

#include "Platform/KeyPositions.h"

#include <QKeyEvent>

#include <array>
#include <limits>

namespace {

// One reserved combination, or several that share a name: any of keyCodes together with exactly
// these modifiers.
struct SystemShortcut {
    QString name;
    QSet<std::uint32_t> keyCodes;
    std::uint32_t modifiers;
};

// The combinations Linux desktops and the X server keep for themselves, named as a Linux user
// knows them; anything else that is taken is found by the trial grab.
const std::array<SystemShortcut, 16>& systemShortcuts() {
    constexpr std::uint32_t alt = HotkeyBinding::option;
    constexpr std::uint32_t controlAlt = HotkeyBinding::control | HotkeyBinding::option;
    constexpr std::uint32_t super = HotkeyBinding::command;
    static const std::array<SystemShortcut, 16> table{{
        {QStringLiteral("窗口切换（Alt+Tab）"), {48}, alt},
        {QStringLiteral("窗口切换（Alt+Shift+Tab）"), {48}, alt | HotkeyBinding::shift},
        {QStringLiteral("应用切换（Super+Tab）"), {48}, super},
        {QStringLiteral("关闭窗口（Alt+F4）"), {118}, alt},
        {QStringLiteral("应用程序菜单（Alt+F1）"), {122}, alt},
        {QStringLiteral("运行命令（Alt+F2）"), {120}, alt},
        {QStringLiteral("窗口菜单（Alt+空格）"), {49}, alt},
        {QStringLiteral("注销与关机（Ctrl+Alt+Delete）"), {117}, controlAlt},
        {QStringLiteral("切换到文字终端（Ctrl+Alt+F1–F12）"),
         {122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111},
         controlAlt},
        {QStringLiteral("结束图形会话（Ctrl+Alt+Backspace）"), {51}, controlAlt},
        {QStringLiteral("切换工作区（Ctrl+Alt+方向键）"), {123, 124, 125, 126}, controlAlt},
        {QStringLiteral("锁定屏幕（Ctrl+Alt+L）"), {37}, controlAlt},
        {QStringLiteral("锁定屏幕（Super+L）"), {37}, super},
        {QStringLiteral("打开终端（Ctrl+Alt+T）"), {17}, controlAlt},
        {QStringLiteral("切换输入法（Ctrl+空格）"), {49}, HotkeyBinding::control},
        {QStringLiteral("切换输入法（Super+空格）"), {49}, super},
    }};
    return table;
}

// Takes decimal digits that fit 32 bits: "4294967295" passes, "4294967296" gives none.
std::optional<std::uint32_t> parseNumber(QStringView piece) {
    if (piece.isEmpty())
        return std::nullopt;
    // toULongLong() alone would also accept surrounding spaces, so every character is checked
    // first.
    for (const QChar c : piece) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
    }
    bool ok = false;
    const qulonglong value = piece.toULongLong(&ok);
    if (!ok || value > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

} // namespace

std::optional<HotkeyBinding> HotkeyBinding::fromStored(QStringView text) {
    // Skipping empty parts makes "9::768" read like "9:768", while "9" and "9:768:1" fail the
    // count.
    const auto pieces = text.split(u':', Qt::SkipEmptyParts);
    if (pieces.size() != 2)
        return std::nullopt;
    const auto keyCode = parseNumber(pieces[0]);
    const auto modifiers = parseNumber(pieces[1]);
    // This tests the optionals, not the numbers: key code 0 is the A key and must pass.
    if (!keyCode || !modifiers)
        return std::nullopt;
    return HotkeyBinding{*keyCode, *modifiers};
}

QString HotkeyBinding::storedText() const {
    // Both numbers are written in decimal, so ⇧⌘V, key 9 with 0x300, becomes "9:768", which
    // fromStored() reads back.
    return QString::number(keyCode) + u':' + QString::number(modifiers);
}

std::optional<HotkeyBinding> HotkeyBinding::fromKeyEvent(const QKeyEvent& event) {
    return fromNative(event.nativeScanCode(), event.modifiers());
}

std::optional<HotkeyBinding> HotkeyBinding::fromNative(std::uint32_t nativeKeyCode,
                                                       Qt::KeyboardModifiers modifiers) {
    const auto keyCode = KeyPositions::virtualKeyCodeOfNative(nativeKeyCode);
    // A modifier pressed alone is a key event too; without this test it would become a binding
    // whose key is the modifier itself.
    if (!keyCode || modifierKeyCodes().contains(*keyCode))
        return std::nullopt;
    return HotkeyBinding{*keyCode, mask(modifiers)};
}

// Only these four flags are copied, whatever else Qt sets: Meta with Shift gives 0x100 | 0x200 =
// 0x300.
std::uint32_t HotkeyBinding::mask(Qt::KeyboardModifiers modifiers) {
    std::uint32_t result = 0;
    if (modifiers & Qt::MetaModifier)
        result |= command;
    if (modifiers & Qt::ShiftModifier)
        result |= shift;
    if (modifiers & Qt::AltModifier)
        result |= option;
    if (modifiers & Qt::ControlModifier)
        result |= control;
    return result;
}

QString HotkeyBinding::displayString() const {
    return displayText(modifiers, label(keyCode));
}

QString HotkeyBinding::displayText(std::uint32_t modifiers, const QString& key) {
    QString text;
    if (modifiers & control)
        text += u"⌃";
    if (modifiers & option)
        text += u"⌥";
    if (modifiers & shift)
        text += u"⇧";
    if (modifiers & command)
        text += u"⌘";
    return text + key;
}

QString HotkeyBinding::windowKeyText(const QString& key, std::uint32_t otherModifiers) {
    // ⌘ is cleared before ⌃ is added, so a hint never shows both: other modifiers of 0x300 become
    // 0x1200 and print as ⌃⇧.
    return displayText(control | (otherModifiers & ~command), key);
}

QString HotkeyBinding::label(std::uint32_t keyCode) {
    const auto it = labels().constFind(keyCode);
    if (it != labels().constEnd())
        return *it;
    return QStringLiteral("键码 ") + QString::number(keyCode);
}

std::optional<QChar> HotkeyBinding::menuKey(std::uint32_t keyCode) {
    const auto it = menuKeys().constFind(keyCode);
    if (it == menuKeys().constEnd())
        return std::nullopt;
    return *it;
}

// The reverse of mask() for the four known bits; any other bit in modifiers is dropped.
Qt::KeyboardModifiers HotkeyBinding::qtModifiers() const {
    Qt::KeyboardModifiers result;
    if (modifiers & command)
        result |= Qt::MetaModifier;
    if (modifiers & shift)
        result |= Qt::ShiftModifier;
    if (modifiers & option)
        result |= Qt::AltModifier;
    if (modifiers & control)
        result |= Qt::ControlModifier;
    return result;
}

bool HotkeyBinding::isUsable() const {
    // ⇧V has mask 0x200, and 0x200 & 0x1900 is 0, so it is refused as ordinary typing; ⇧⌘V leaves
    // 0x100 and passes.
    return (modifiers & nonShiftModifiers) != 0 && !modifierKeyCodes().contains(keyCode);
}

bool HotkeyBinding::isUsable(HotkeyAction action) const {
    // Print with mask 0 passes for a capture, while for the history it must meet the general rule
    // and needs ⌘, ⌥ or ⌃.
    return isUsable() || (keyCode == printKey && action != HotkeyAction::history);
}

std::optional<QString> HotkeyBinding::systemShortcutName() const {
    for (const auto& shortcut : systemShortcuts()) {
        // The whole mask must be equal: Ctrl+Alt+F3 is key 99 with 0x1800 and is found, but with ⇧
        // added the mask is 0x1A00 and nothing matches.
        if (shortcut.modifiers == modifiers && shortcut.keyCodes.contains(keyCode))
            return shortcut.name;
    }
    return std::nullopt;
}

const QSet<std::uint32_t>& HotkeyBinding::modifierKeyCodes() {
    static const QSet<std::uint32_t> codes{54, 55, 56, 57, 58, 59, 60, 61, 62, 63};
    return codes;
}

const QHash<std::uint32_t, QString>& HotkeyBinding::labels() {
    // The lambda runs once, and the table does not change afterwards, so references and iterators
    // into it stay valid for callers such as label().
    static const QHash<std::uint32_t, QString> table = [] {
        QHash<std::uint32_t, QString> result;
        // Letters, digits and punctuation: the label is the character of the menu key,
        // letters in capitals.
        for (auto it = menuKeys().constBegin(); it != menuKeys().constEnd(); ++it) {
            // Return, Tab and Escape are control characters and Space is excluded explicitly, so
            // none of them gets a label here; theirs come from the named list below.
            const QChar c = it.value();
            if (c.isLetter())
                result.insert(it.key(), QString(c.toUpper()));
            else if (c.isDigit() || (c.isPrint() && c != u' '))
                result.insert(it.key(), QString(c));
        }
        // insert() replaces an existing entry, so this overrides the apostrophe the loop has just
        // stored for code 39.
        result.insert(39, QStringLiteral("\""));
        const std::pair<std::uint32_t, const char16_t*> named[] = {
            {49, u"空格"}, {36, u"↩"},    {48, u"⇥"},    {53, u"⎋"},    {51, u"⌫"},    {117, u"⌦"},
            {123, u"←"},   {124, u"→"},   {126, u"↑"},   {125, u"↓"},   {115, u"↖"},   {119, u"↘"},
            {116, u"⇞"},   {121, u"⇟"},   {122, u"F1"},  {120, u"F2"},  {99, u"F3"},   {118, u"F4"},
            {96, u"F5"},   {97, u"F6"},   {98, u"F7"},   {100, u"F8"},  {101, u"F9"},  {109, u"F10"},
            {103, u"F11"}, {111, u"F12"}, {105, u"F13"}, {107, u"F14"}, {113, u"F15"}, {106, u"F16"},
            {64, u"F17"},  {79, u"F18"},  {80, u"F19"},  {90, u"F20"},
        };
        for (const auto& [code, text] : named)
            result.insert(code, QString::fromUtf16(text));
        result.insert(printKey, QStringLiteral("Print"));
        return result;
    }();
    return table;
}

// Letters are kept in lower case here and capitalised only by labels(). Keys without an entry,
// such as the arrows and F1 to F12, have a label but make menuKey() return none.
const QHash<std::uint32_t, QChar>& HotkeyBinding::menuKeys() {
    static const QHash<std::uint32_t, QChar> table = [] {
        QHash<std::uint32_t, QChar> result;
        const std::pair<std::uint32_t, char16_t> keys[] = {
            {0, u'a'},   {11, u'b'},    {8, u'c'},   {2, u'd'},  {14, u'e'},  {3, u'f'},  {5, u'g'},
            {4, u'h'},   {34, u'i'},    {38, u'j'},  {40, u'k'}, {37, u'l'},  {46, u'm'}, {45, u'n'},
            {31, u'o'},  {35, u'p'},    {12, u'q'},  {15, u'r'}, {1, u's'},   {17, u't'}, {32, u'u'},
            {9, u'v'},   {13, u'w'},    {7, u'x'},   {16, u'y'}, {6, u'z'},   {29, u'0'}, {18, u'1'},
            {19, u'2'},  {20, u'3'},    {21, u'4'},  {23, u'5'}, {22, u'6'},  {26, u'7'}, {28, u'8'},
            {25, u'9'},  {27, u'-'},    {24, u'='},  {33, u'['}, {30, u']'},  {41, u';'}, {43, u','},
            {47, u'.'},  {44, u'/'},    {42, u'\\'}, {50, u'`'}, {39, u'\''}, {49, u' '}, {36, u'\r'},
            {48, u'\t'}, {53, u'\x1b'},
        };
        for (const auto& [code, c] : keys)
            result.insert(code, QChar(c));
        return result;
    }();
    return table;
}
