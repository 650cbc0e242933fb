#pragma once

#include "Storage/CapturedClip.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QString>

// What the store-safety tests share: a plain text clip, and a file's bytes read for comparing
// what a check left behind.
namespace StoreFiles {

inline CapturedClip textClip(const QString& text) {
    const QByteArray data = text.toUtf8();
    CapturedClip clip;
    clip.kind = ClipKind::text;
    clip.preview = text;
    clip.entries = {{QStringLiteral("public.utf8-plain-text"), data}};
    clip.contentHash =
        QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
    clip.byteSize = data.size();
    return clip;
}

inline QByteArray contentOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace StoreFiles
