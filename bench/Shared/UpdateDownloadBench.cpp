// Download and verification of a 50 MB update archive over loopback HTTPS: wall time from the
// start of the download to the end of the checksum, and the process's peak memory around it.
#include "Shared/UpdateInstaller.h"
#include "support/UpdateServer.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QLabel>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>

namespace {

// The field is given with its colon. From "VmHWM:   51200 kB" the prefix is cut, the blanks
// trimmed and the first word taken, giving 51200. The result is -1 when the file cannot be opened
// or has no such line.
qint64 statusKB(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    UpdateServer server(dir.filePath(QStringLiteral("server")), UpdateServer::Trust::signedByTestCA);
    if (!server.start()) {
        std::fprintf(stderr, "could not start the local HTTPS server\n");
        return 1;
    }
    // OpenSSL takes its default certificate authorities from this variable, so it is set before
    // the first download connects.
    qputenv("SSL_CERT_FILE", server.caBundle().toLocal8Bit());

    const qint64 size = 50 * 1000 * 1000;
    const QString archive = dir.filePath(QStringLiteral("archive.bin"));
    {
        // The block around this file closes it, and so flushes it, before it is opened again for
        // the checksum.
        QFile out(archive);
        out.open(QIODevice::WriteOnly);
        QByteArray block(1 << 20, Qt::Uninitialized);
        // 50,000,000 bytes take 48 blocks of 1,048,576. The last write is cut to the 716,928 bytes
        // left, after which the count goes below zero and the loop ends.
        for (qint64 left = size; left > 0; left -= block.size()) {
            // The range is counted in 32-bit words, hence the division by 4.
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
            out.write(block.constData(), std::min<qint64>(left, block.size()));
        }
    }
    QFile in(archive);
    in.open(QIODevice::ReadOnly);
    QCryptographicHash sha(QCryptographicHash::Sha256);
    sha.addData(&in);
    server.setRoutes({{QStringLiteral("/a.tar.gz"), QJsonObject{{QStringLiteral("file"), archive}}}});

    // VmHWM is the peak since the process started and is not reset between runs, so a later row
    // includes what earlier ones reached. VmRSS is the memory held at that moment.
    std::printf("before the downloads: VmHWM %.1f MB, VmRSS %.1f MB\n", statusKB("VmHWM:") / 1024.0, statusKB("VmRSS:") / 1024.0);
    std::printf("%-8s %12s %14s %14s\n", "run", "time (s)", "VmHWM (MB)", "VmRSS (MB)");
    for (int run = 1; run <= 3; ++run) {
        const QString temp = dir.filePath(QStringLiteral("tmp%1").arg(run));
        QDir().mkpath(temp);
        UpdateManifest manifest{QStringLiteral("9.9"), {}, {}, server.base() + QStringLiteral("/a.tar.gz"), {},
                                QString::fromLatin1(sha.result().toHex()), size};
        UpdateInstaller installer(manifest, QUrl(manifest.downloadURL),
                                  {temp, dir.filePath(QStringLiteral("a/Larkspan.app")), dir.filePath(QStringLiteral("apps")), 0, {}});
        QElapsedTimer timer;
        // Stays at -1, and is printed so, if the installing text is never seen.
        double verified = -1;
        bool done = false;
        // Set before the start so the end cannot be missed. Any outcome ends the wait, a failure
        // included.
        installer.onFinish = [&](const UpdateInstaller::Outcome&) { done = true; };
        timer.start();
        installer.start();
        auto* label = installer.panel()->findChild<QLabel*>();
        // The archive is random bytes: it passes the checksum, then fails to unpack.
        while (!done) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
            // The first sight of this text is taken as the end of the checksum; the test for a
            // negative value keeps later passes from overwriting the time.
            if (verified < 0 && label->text() == QStringLiteral("正在安装…"))
                verified = timer.nsecsElapsed() / 1e9;
        }
        std::printf("%-8d %12.3f %14.1f %14.1f\n", run, verified, statusKB("VmHWM:") / 1024.0, statusKB("VmRSS:") / 1024.0);
    }
    return 0;
}
