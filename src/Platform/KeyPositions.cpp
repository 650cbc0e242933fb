#include "Platform/KeyPositions.h"

#include <QHash>

#include <iterator>
#include <utility>

namespace {

struct Position {
    std::uint32_t virtualKeyCode;
    const char* name;
};

// Positions of a US keyboard. Print (PRSC) has 112, a code the original keyboards never send.
constexpr Position positions[] = {
    {0, "AC01"},   {1, "AC02"},   {2, "AC03"},   {3, "AC04"},   {4, "AC06"},   {5, "AC05"},   {6, "AB01"},
    {7, "AB02"},   {8, "AB03"},   {9, "AB04"},   {11, "AB05"},  {12, "AD01"},  {13, "AD02"},  {14, "AD03"},
    {15, "AD04"},  {16, "AD06"},  {17, "AD05"},  {18, "AE01"},  {19, "AE02"},  {20, "AE03"},  {21, "AE04"},
    {22, "AE06"},  {23, "AE05"},  {24, "AE12"},  {25, "AE09"},  {26, "AE07"},  {27, "AE11"},  {28, "AE08"},
    {29, "AE10"},  {30, "AD12"},  {31, "AD09"},  {32, "AD07"},  {33, "AD11"},  {34, "AD08"},  {35, "AD10"},
    {36, "RTRN"},  {37, "AC09"},  {38, "AC07"},  {39, "AC11"},  {40, "AC08"},  {41, "AC10"},  {42, "BKSL"},
    {43, "AB08"},  {44, "AB10"},  {45, "AB06"},  {46, "AB07"},  {47, "AB09"},  {48, "TAB"},   {49, "SPCE"},
    {50, "TLDE"},  {51, "BKSP"},  {53, "ESC"},   {54, "RWIN"},  {55, "LWIN"},  {56, "LFSH"},  {57, "CAPS"},
    {58, "LALT"},  {59, "LCTL"},  {60, "RTSH"},  {61, "RALT"},  {62, "RCTL"},  {64, "FK17"},  {65, "KPDL"},
    {67, "KPMU"},  {69, "KPAD"},  {71, "NMLK"},  {75, "KPDV"},  {76, "KPEN"},  {78, "KPSU"},  {79, "FK18"},
    {80, "FK19"},  {81, "KPEQ"},  {82, "KP0"},   {83, "KP1"},   {84, "KP2"},   {85, "KP3"},   {86, "KP4"},
    {87, "KP5"},   {88, "KP6"},   {89, "KP7"},   {90, "FK20"},  {91, "KP8"},   {92, "KP9"},   {96, "FK05"},
    {97, "FK06"},  {98, "FK07"},  {99, "FK03"},  {100, "FK08"}, {101, "FK09"}, {103, "FK11"}, {105, "FK13"},
    {106, "FK16"}, {107, "FK14"}, {109, "FK10"}, {111, "FK12"}, {113, "FK15"}, {115, "HOME"}, {116, "PGUP"},
    {117, "DELE"}, {118, "FK04"}, {119, "END"},  {120, "FK02"}, {121, "PGDN"}, {122, "FK01"}, {123, "LEFT"},
    {124, "RGHT"}, {125, "DOWN"}, {126, "UP"},   {112, "PRSC"},
};

const QHash<std::uint32_t, QString>& names() {
    static const QHash<std::uint32_t, QString> table = [] {
        QHash<std::uint32_t, QString> result;
        for (const auto& position : positions)
            result.insert(position.virtualKeyCode, QString::fromLatin1(position.name));
        return result;
    }();
    return table;
}

const QHash<QString, std::uint32_t>& codes() {
    static const QHash<QString, std::uint32_t> table = [] {
        QHash<QString, std::uint32_t> result;
        for (const auto& position : positions)
            result.insert(QString::fromLatin1(position.name), position.virtualKeyCode);
        return result;
    }();
    return table;
}

} // namespace

namespace KeyPositions {

std::optional<QString> xkbKeyName(std::uint32_t virtualKeyCode) {
    const auto it = names().constFind(virtualKeyCode);
    if (it == names().constEnd())
        return std::nullopt;
    return *it;
}

std::optional<std::uint32_t> virtualKeyCodeOfKeysym(std::uint32_t keysym) {
    constexpr std::uint32_t switchVt1 = 0x1008FE01;
    constexpr std::uint32_t functionKeys[] = {122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111};
    if (keysym >= switchVt1 && keysym < switchVt1 + std::size(functionKeys))
        return functionKeys[keysym - switchVt1];
    return std::nullopt;
}

std::optional<std::uint32_t> virtualKeyCode(QStringView xkbKeyName) {
    const auto it = codes().constFind(xkbKeyName.toString());
    if (it == codes().constEnd())
        return std::nullopt;
    return *it;
}

} // namespace KeyPositions
