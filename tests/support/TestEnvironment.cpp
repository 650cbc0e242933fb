/*
 * Gives a test program a throwaway home and lets tests collect log lines and sound names. The
 * environment variables are set before anything reads them, and later folder helpers find the home
 * through HOME alone, so they also work in a child process that inherited it. Each capture object
 * registers itself as the sink on construction and unregisters on destruction.
 */
#include "support/TestEnvironment.h"

#include "Platform/Log.h"
#include "Platform/Sound.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <memory>
#include <sys/stat.h>

namespace {
std::unique_ptr<QTemporaryDir> g_home;
}

namespace TestEnvironment {

void setUpPrivateHome() {
    // A child process must see its parent's files, so it creates no home and its tearDown has
    // nothing to delete.
    if (qEnvironmentVariableIsSet("LARKSPAN_TEST_KEEP_HOME"))
        return;
    g_home = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/larkspan-test-XXXXXX"));
    const QString root = g_home->path();
    const QString runtime = root + QStringLiteral("/run");
    QDir().mkpath(root + QStringLiteral("/.config"));
    QDir().mkpath(root + QStringLiteral("/.local/share"));
    QDir().mkpath(root + QStringLiteral("/.cache"));
    QDir().mkpath(runtime);
    ::chmod(QFile::encodeName(runtime).constData(), 0700);
    qputenv("HOME", QFile::encodeName(root));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(root + QStringLiteral("/.config")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(root + QStringLiteral("/.local/share")));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(root + QStringLiteral("/.cache")));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
}

void tearDown() { g_home.reset(); }

QString home() { return QDir::homePath(); }

// The counter keeps equal names apart: "store" asked for twice first gives t1-store, then
// t2-store. A child sharing the home counts from 1 again, hence the removal first.
QString makeFolder(const QString& name) {
    static int counter = 0;
    const QString path = home() + QStringLiteral("/t%1-").arg(++counter) + name;
    QDir(path).removeRecursively();
    QDir().mkpath(path);
    return path;
}

bool replaceFolderWithFile(const QString& folder) {
    if (!QDir(folder).removeRecursively())
        return false;
    QFile file(folder);
    return file.open(QIODevice::WriteOnly);
}

} // namespace TestEnvironment

LogCapture::LogCapture() { Log::setSink(&LogCapture::append, this); }

LogCapture::~LogCapture() { Log::setSink(nullptr, nullptr); }

void LogCapture::append(const QString& line, void* self) { static_cast<LogCapture*>(self)->m_lines << line; }

SoundCapture::SoundCapture() { Sound::setSink(&SoundCapture::append, this); }

SoundCapture::~SoundCapture() { Sound::setSink(nullptr, nullptr); }

void SoundCapture::append(const QString& name, void* self) { static_cast<SoundCapture*>(self)->names << name; }
