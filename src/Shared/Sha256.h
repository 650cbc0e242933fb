#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// Lowercase hexadecimal text of a finished digest: two digits per byte, no separators.
QString sha256Hex(QByteArrayView digest);

// The SHA-256 digest (32 bytes) of data.
QByteArray sha256Digest(QByteArrayView data);
