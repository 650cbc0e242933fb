#pragma once

#include "Storage/CapturedClip.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QString>

#include <gtest/gtest.h>

// What the store-safety tests share: a plain text clip, a file's bytes read for comparing
// what a check left behind, and a store opened by another process that a recovery step ends.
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

// Overwrites one 4 KiB page of the database file (pages count from 1) with noise, as a failing
// disk or a stray write leaves it; the same noise for the same page each time.
inline void scramblePage(const QString& path, int page) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    QByteArray bytes(4096, Qt::Uninitialized);
    QRandomGenerator random(quint32(page) * 7919u);
    for (char& byte : bytes)
        byte = char(random.bounded(256));
    ASSERT_TRUE(file.seek(qint64(page - 1) * 4096));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Runs this test program again, with only childTest (a disabled test that opens the store
// named by LARKSPAN_TEST_STORE), to open the store at root, ending it at the named recovery
// step. Its exit code, or -1 when it did not end in time.
inline int openInAnotherProcess(const QString& root, const char* step, const char* childTest) {
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LARKSPAN_TEST_KEEP_HOME"), QStringLiteral("1"));
    environment.insert(QStringLiteral("LARKSPAN_TEST_STORE"), root);
    environment.insert(QStringLiteral("LARKSPAN_RECOVERY_EXIT_AT"), QLatin1String(step));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_also_run_disabled_tests"),
                 QStringLiteral("--gtest_filter=") + QLatin1String(childTest)});
    if (!child.waitForFinished(120000))
        return -1;
    return child.exitCode();
}

} // namespace StoreFiles
