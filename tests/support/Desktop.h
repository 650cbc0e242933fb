#pragma once

#include <QImage>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

// Helpers for tests that run inside the private X session: the real larkspan binary,
// the desktop's command-line tools (xdotool, xclip, sqlite3), waits with deadlines.
namespace Desktop {

struct Result {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs a program to its end (killed after timeoutMs).
Result run(const QString& program, const QStringList& args, int timeoutMs = 10000,
           const QByteArray& input = {});

// Polls until the condition holds or the deadline passes.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 5000, int stepMs = 20);

// Milliseconds on a monotonic clock.
qint64 nowMs();

// True when every pixel of a non-empty image has the colour.
bool isUniform(const QImage& image, QRgb colour);

// A screenshot of the whole X screen, saved to path as PNG.
QImage grabScreen(const QString& path = {});

// Where a screenshot of that name goes: $LARKSPAN_SHOTS, else the X session's folder.
QString shotPath(const QString& name);

// Where a window's inside is on the screen; empty when it has gone.
QRect windowGeometry(const QString& window);

// The visible windows whose title is exactly the text.
QStringList windowsNamed(const QString& title);
// Larkspan's viewable windows with their frames on the screen.
QList<std::pair<QString, QRect>> larkspanWindows();
// Larkspan's tray icon: its small window that the tray has taken in (its parent is no longer
// the root window); its frame on the screen.
std::optional<QRect> dockedIcon();

// How many screens the X session was made with: the monitors of XENV_MONITORS, else one.
int expectedScreens();

} // namespace Desktop

// One running larkspan process with its log.
class LarkspanProcess {
public:
    explicit LarkspanProcess(QStringList args = {});
    ~LarkspanProcess();

    void setEnvironment(const QString& name, const QString& value);
    // Starts it without that variable, as `env -u` does.
    void unsetEnvironment(const QString& name);
    // Runs another larkspan executable (an installed bundle's) instead of the build's.
    void setProgram(const QString& path) { m_program = path; }
    // Runs the binary as another user (needs root), so that file modes apply to it.
    void runAsUser(unsigned uid, unsigned gid);
    // start() marks the first-run guide completed in the settings of the process's home, so that
    // the guide covers nothing a test looks at; this leaves the settings as they are.
    void allowFirstRunGuide() { m_allowsFirstRunGuide = true; }
    bool start();
    // The settings file of the process's home.
    QString settingsPath() const;
    qint64 pid() const;
    bool isRunning() const;
    QString log();
    // Waits until a log line contains text.
    bool waitForLog(const QString& text, int timeoutMs = 5000);
    // Until the tray icon is mapped: launch is done and SIGTERM takes the normal quit path.
    bool waitUntilReady(int timeoutMs = 20000);
    bool waitForExit(int timeoutMs = 5000);
    int exitCode() const;
    QProcess::ExitStatus exitStatus() const;
    void signal(int signo);

    static QString binary();

private:
    void markFirstRunGuideCompleted();

    std::unique_ptr<QProcess> m_process;
    QStringList m_args;
    bool m_allowsFirstRunGuide = false;
    std::optional<std::pair<unsigned, unsigned>> m_user;
    QString m_program;
    QString m_log;
};
