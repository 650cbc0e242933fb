/*
 * Converts colour formats to lower-case keys and back, and to upper-case labels. Parsing is
 * case-sensitive: "HEX" or an empty string gives nullopt.
 */
#include "Shared/ColorFormat.h"

namespace ColorFormats {

QString rawValue(ColorFormat format) {
    return format == ColorFormat::rgb ? QStringLiteral("rgb") : QStringLiteral("hex");
}

std::optional<ColorFormat> fromRawValue(QStringView raw) {
    if (raw == u"hex")
        return ColorFormat::hex;
    if (raw == u"rgb")
        return ColorFormat::rgb;
    return std::nullopt;
}

QString label(ColorFormat format) {
    return format == ColorFormat::rgb ? QStringLiteral("RGB") : QStringLiteral("HEX");
}

} // namespace ColorFormats
