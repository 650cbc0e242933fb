#pragma once

#include <QString>

#include <array>
#include <optional>

// Text format of a copied colour.
enum class ColorFormat { hex, rgb };

namespace ColorFormats {
constexpr std::array<ColorFormat, 2> all{ColorFormat::hex, ColorFormat::rgb};
// "hex" / "rgb".
QString rawValue(ColorFormat format);
std::optional<ColorFormat> fromRawValue(QStringView raw);
// "HEX" / "RGB".
QString label(ColorFormat format);
} // namespace ColorFormats
