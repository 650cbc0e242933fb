#include "Shared/ByteCountText.h"

#include <QLocale>

#include <array>
#include <cmath>

QString byteCountText(qint64 bytes) {
    if (bytes < 1000)
        return QString::number(bytes) + QStringLiteral(" 字节");
    struct Unit {
        const char* name;
        int decimals;
    };
    static constexpr std::array<Unit, 5> units{{{"KB", 0}, {"MB", 1}, {"GB", 2}, {"TB", 2}, {"PB", 2}}};
    double value = static_cast<double>(bytes) / 1000.0;
    std::size_t i = 0;
    // Rounding may carry into the next unit (999,999 bytes is "1 MB", not "1000 KB").
    while (i + 1 < units.size()) {
        const double scale = units[i].decimals == 0 ? 1.0 : (units[i].decimals == 1 ? 10.0 : 100.0);
        if (std::round(value * scale) / scale < 1000.0)
            break;
        value /= 1000.0;
        ++i;
    }
    QString number = QLocale::c().toString(value, 'f', units[i].decimals);
    if (number.contains(QLatin1Char('.'))) {
        while (number.endsWith(QLatin1Char('0')))
            number.chop(1);
        if (number.endsWith(QLatin1Char('.')))
            number.chop(1);
    }
    return number + QLatin1Char(' ') + QLatin1String(units[i].name);
}
