#include "Shared/HotkeyBinding.h"

#include "Platform/KeyPositions.h"

#include <QKeyEvent>

#include <array>
#include <limits>

namespace {

struct SystemShortcut {
    QString name;
    QSet<std::uint32_t> keyCodes;
    std::uint32_t modifiers;
};

const std::array<SystemShortcut, 13>& systemShortcuts() {
    static const std::array<SystemShortcut, 13> table{{
        {QStringLiteral("系统截图的 ⌘⇧3/4/5/6"), {20, 21, 22, 23}, 0x300},
        {QStringLiteral("系统截图并存剪贴板的 ⌘⌃⇧3/4/5/6"), {20, 21, 22, 23}, 0x1300},
        {QStringLiteral("Spotlight"), {49}, 0x100},
        {QStringLiteral("Spotlight 窗口 / 表情符号"), {49}, 0x1100},
        {QStringLiteral("访达搜索"), {49}, 0x900},
        {QStringLiteral("调度中心 / App Exposé"), {126, 125}, 0x1000},
        {QStringLiteral("切换桌面空间"), {123, 124}, 0x1000},
        {QStringLiteral("切换应用 / 切换窗口"), {48, 50}, 0x100},
        {QStringLiteral("强制退出"), {53}, 0x900},
        {QStringLiteral("退出登录"), {12}, 0x300},
        {QStringLiteral("锁定屏幕"), {12}, 0x1100},
        {QStringLiteral("全屏切换"), {3}, 0x1100},
        {QStringLiteral("菜单栏帮助搜索"), {44}, 0x300},
    }};
    return table;
}

std::optional<std::uint32_t> parseNumber(QStringView piece) {
    if (piece.isEmpty())
        return std::nullopt;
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
    const auto pieces = text.split(u':', Qt::SkipEmptyParts);
    if (pieces.size() != 2)
        return std::nullopt;
    const auto keyCode = parseNumber(pieces[0]);
    const auto modifiers = parseNumber(pieces[1]);
    if (!keyCode || !modifiers)
        return std::nullopt;
    return HotkeyBinding{*keyCode, *modifiers};
}

QString HotkeyBinding::storedText() const {
    return QString::number(keyCode) + u':' + QString::number(modifiers);
}

std::optional<HotkeyBinding> HotkeyBinding::fromKeyEvent(const QKeyEvent& event) {
    return fromNative(event.nativeScanCode(), event.modifiers());
}

std::optional<HotkeyBinding> HotkeyBinding::fromNative(std::uint32_t nativeKeyCode,
                                                       Qt::KeyboardModifiers modifiers) {
    const auto keyCode = KeyPositions::virtualKeyCodeOfNative(nativeKeyCode);
    if (!keyCode || modifierKeyCodes().contains(*keyCode))
        return std::nullopt;
    return HotkeyBinding{*keyCode, mask(modifiers)};
}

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
    QString text;
    if (modifiers & control)
        text += u"⌃";
    if (modifiers & option)
        text += u"⌥";
    if (modifiers & shift)
        text += u"⇧";
    if (modifiers & command)
        text += u"⌘";
    return text + label(keyCode);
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
    return (modifiers & nonShiftModifiers) != 0 && !modifierKeyCodes().contains(keyCode);
}

std::optional<QString> HotkeyBinding::systemShortcutName() const {
    for (const auto& shortcut : systemShortcuts()) {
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
    static const QHash<std::uint32_t, QString> table = [] {
        QHash<std::uint32_t, QString> result;
        // Letters, digits and punctuation: the label is the character of the menu key,
        // letters in capitals.
        for (auto it = menuKeys().constBegin(); it != menuKeys().constEnd(); ++it) {
            const QChar c = it.value();
            if (c.isLetter())
                result.insert(it.key(), QString(c.toUpper()));
            else if (c.isDigit() || (c.isPrint() && c != u' '))
                result.insert(it.key(), QString(c));
        }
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
        return result;
    }();
    return table;
}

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
