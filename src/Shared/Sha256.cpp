/*
 * Hashes bytes with Qt and writes digests as hexadecimal text.
 */
#include "Shared/Sha256.h"

#include <QCryptographicHash>

QString sha256Hex(QByteArrayView digest) {
    static constexpr char digits[] = "0123456789abcdef";
    QString text;
    text.reserve(digest.size() * 2);
    for (const char c : digest) {
        // Unsigned, since a negative char would index outside digits; 0xAF gives "af", high half
        // first.
        const auto byte = static_cast<unsigned char>(c);
        text.append(QLatin1Char(digits[byte >> 4]));
        text.append(QLatin1Char(digits[byte & 0xF]));
    }
    return text;
}

QByteArray sha256Digest(QByteArrayView data) {
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}
