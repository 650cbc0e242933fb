/*
 * Formats with a fixed Chinese locale, whatever the system's language is.
 */
#include "Shared/ByteCountText.h"

#include <QLocale>

QString byteCountText(qint64 bytes) {
    return QLocale(QLocale::Chinese, QLocale::China).formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
}
