#pragma once

#include <QString>
#include <QStringList>

// Private folders for one test program.
namespace TestEnvironment {

// Points HOME and the XDG folders at a new temporary folder (runtime folder 0700).
// Keeps them when LARKSPAN_TEST_KEEP_HOME is set (a child process of a test).
void setUpPrivateHome();
void tearDown();

QString home();

// A fresh empty folder under the private home.
QString makeFolder(const QString& name);

// Puts a plain file where the folder stood, so that every write into it fails.
bool replaceFolderWithFile(const QString& folder);

} // namespace TestEnvironment

// Collects the system-log lines written while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const QStringList& lines() const { return m_lines; }
    bool contains(const QString& line) const { return m_lines.contains(line); }

private:
    static void append(const QString& line, void* self);
    QStringList m_lines;
};

// Collects the names of the sounds requested while it lives ("beep" for the beep).
class SoundCapture {
public:
    SoundCapture();
    ~SoundCapture();
    SoundCapture(const SoundCapture&) = delete;
    SoundCapture& operator=(const SoundCapture&) = delete;

    QStringList names;

private:
    static void append(const QString& name, void* self);
};
