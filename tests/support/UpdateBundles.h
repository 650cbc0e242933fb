#pragma once

#include "support/Desktop.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

// Files, bundles and processes of the update tests: stand-ins for Larkspan that report their
// launch and then act as told, archives of them, and what is left in a folder.
namespace UpdateBundles {

inline void writeFile(const QString& path, const QByteArray& data,
                      QFileDevice::Permissions permissions = {}) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(data);
    file.close();
    if (permissions)
        file.setPermissions(permissions);
}

inline QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline constexpr auto executable = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

// What the stand-in for Larkspan does once it has started.
enum class Acts {
    reports,          // reports its launch when asked, and keeps running for 3 s
    exitsAfterReport, // reports, then fails with status 3
    quitsAfterReport, // reports, then quits as a person quits it (status 0)
    crashesLate,      // reports, runs for crashAfter seconds (2 unless told), then crashes (SIGSEGV)
    hangs,            // never reports, and keeps running for 30 s
};

// A bundle whose "larkspan" writes its name into $LARKSPAN_TEST_MARKER, and the note handed to it
// into the file of that name and ".note", then acts.
inline void makeBundle(const QString& path, const QByteArray& name, Acts acts = Acts::reports,
                       int crashAfter = 2) {
    const QByteArray report =
        "[ -n \"$LARKSPAN_UPDATE_REPORT\" ] && printf launched > \"$LARKSPAN_UPDATE_REPORT\"\n";
    QByteArray then;
    switch (acts) {
    case Acts::reports:
        then = report + "exec /bin/sleep 3\n";
        break;
    case Acts::exitsAfterReport:
        then = report + "exit 3\n";
        break;
    case Acts::quitsAfterReport:
        then = report + "exit 0\n";
        break;
    case Acts::crashesLate:
        then = report + "/bin/sleep " + QByteArray::number(crashAfter) + "\nkill -SEGV $$\n";
        break;
    case Acts::hangs:
        then = "exec /bin/sleep 30\n";
        break;
    }
    writeFile(path + QStringLiteral("/bin/larkspan"),
              "#!/bin/sh\nprintf " + name +
                  " > \"$LARKSPAN_TEST_MARKER\"\n"
                  "[ -n \"$LARKSPAN_UPDATE_FAILURE\" ] && printf '%s' \"$LARKSPAN_UPDATE_FAILURE\" > "
                  "\"$LARKSPAN_TEST_MARKER.note\"\n" +
                  then,
              executable);
    writeFile(path + QStringLiteral("/share/larkspan/Info.ini"),
              "[Bundle]\nShortVersionString=" + name + "\n");
}

// The pid of a process that has already ended, so a script's wait loop ends at once.
inline qint64 endedPid() {
    QProcess p;
    p.start(QStringLiteral("/bin/true"));
    p.waitForFinished();
    return p.processId() > 0 ? p.processId() : 999999;
}

inline QString tarOf(const QString& folder, const QString& item, const QString& archive) {
    const auto r = Desktop::run(QStringLiteral("tar"),
                                {QStringLiteral("-czf"), archive, QStringLiteral("-C"), folder, item});
    EXPECT_EQ(r.exitCode, 0) << r.err.constData();
    return archive;
}

inline QStringList leftovers(const QString& folder, const QString& pattern) {
    return QDir(folder).entryList({pattern},
                                  QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

} // namespace UpdateBundles
