#pragma once

#include <QByteArray>

#include <zlib.h>

// Rewrites the checksum of every whole chunk of a PNG, so that a mutation reaches past it.
inline void repairPngChecksums(QByteArray& input) {
    const auto bigEndian = [](const char* p) {
        const auto* u = reinterpret_cast<const uchar*>(p);
        return (quint32(u[0]) << 24) | (quint32(u[1]) << 16) | (quint32(u[2]) << 8) | quint32(u[3]);
    };
    for (qsizetype at = 8; input.size() - at >= 12;) {
        const qint64 length = bigEndian(input.constData() + at);
        if (length > input.size() - at - 12)
            return;
        const quint32 crc =
            quint32(crc32(0, reinterpret_cast<const Bytef*>(input.constData() + at + 4), uInt(length + 4)));
        for (int k = 0; k < 4; ++k)
            input[at + 8 + length + k] = char(crc >> (24 - 8 * k));
        at += 12 + length;
    }
}
