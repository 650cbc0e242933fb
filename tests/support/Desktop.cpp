/*
 * Gives tests two things: one-shot runs of command-line programs whose output is parsed into
 * window ids and rectangles, and a long-lived child process with its own environment, settings
 * file and log. The window lookups go through run(), and the waits of the process class go through
 * waitUntil(), whose event processing also lets QProcess notice output and exit. Environment,
 * program and user have to be set before start(), which prepares the settings file they lead to
 * and then launches.
 */
#include "support/Desktop.h"

#include "Platform/Bundle.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPixmap>
#include <QRegularExpression>
#include <QScreen>
#include <QThread>

#include <cstdio>
#include <csignal>
#include <grp.h>
#include <unistd.h>
#include <time.h>

namespace Desktop {

Result run(const QString& program, const QStringList& args, int timeoutMs, const QByteArray& input) {
    QProcess p;
    p.start(program, args);
    Result r;
    // A program that cannot start, overruns its time or crashes leaves exitCode at -1, so a test
    // for 0 covers these cases too.
    if (!p.waitForStarted(5000))
        return r;
    if (!input.isEmpty())
        p.write(input);
    // A program that reads its input to the end would otherwise wait until the timeout.
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(1000);
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

bool waitUntil(const std::function<bool()>& condition, int timeoutMs, int stepMs) {
    QElapsedTimer timer;
    timer.start();
    while (true) {
        // Tested before the deadline, so it runs at least once even with timeoutMs 0, and a change
        // during the last sleep still counts.
        if (condition())
            return true;
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, stepMs);
        QThread::msleep(stepMs);
    }
}

qint64 nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 2 s and 345678901 ns give 2345.
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool isUniform(const QImage& image, QRgb colour) {
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != colour)
                return false;
    return !image.isNull();
}

QImage grabScreen(const QString& path) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return {};
    const QImage image = screen->grabWindow(0).toImage();
    if (!path.isEmpty())
        image.save(path, "PNG");
    return image;
}

QString shotPath(const QString& name) {
    QString dir = qEnvironmentVariable("LARKSPAN_SHOTS");
    if (dir.isEmpty())
        dir = qEnvironmentVariable("XENV_DIR", QDir::tempPath());
    QDir().mkpath(dir);
    return dir + QLatin1Char('/') + name;
}

QRect windowGeometry(const QString& window) {
    const QString info = QString::fromUtf8(run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), window}).out);
    const auto number = [&](const QString& label) {
        // A label missing from the output captures nothing and becomes 0, so no output at all
        // gives a 0×0 rectangle. The sign is matched because a window can start left of or above
        // the screen.
        return QRegularExpression(label + QStringLiteral(R"(:\s+(-?\d+))")).match(info).captured(1).toInt();
    };
    return QRect(number(QStringLiteral("Absolute upper-left X")), number(QStringLiteral("Absolute upper-left Y")),
                 number(QStringLiteral("Width")), number(QStringLiteral("Height")));
}

QStringList windowsNamed(const QString& title) {
    // xdotool takes the name as a pattern; the anchors keep a longer title that merely contains
    // this one from matching.
    const auto found = run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                      QStringLiteral("--name"), u'^' + title + u'$'});
    return QString::fromUtf8(found.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

int expectedScreens() {
    const QStringList monitors =
        qEnvironmentVariable("XENV_MONITORS").split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return monitors.isEmpty() ? 1 : int(monitors.size());
}

QList<std::pair<QString, QRect>> larkspanWindows() {
    QList<std::pair<QString, QRect>> windows;
    const auto ids = run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                    QStringLiteral("--class"), Bundle::identifier()});
    for (const QString& id : QString::fromUtf8(ids.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QString info = QString::fromUtf8(run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id}).out);
        // A window can vanish between the search and this query; its output then lacks the word
        // and it is left out.
        if (info.contains(QStringLiteral("IsViewable")))
            windows.append({id, windowGeometry(id)});
    }
    return windows;
}

std::optional<QRect> dockedIcon() {
    for (const auto& [id, geometry] : larkspanWindows()) {
        // Only the parent's line counts: the tree's first line names the root window anyway.
        const QString tree = QString::fromUtf8(
            run(QStringLiteral("xwininfo"), {QStringLiteral("-tree"), QStringLiteral("-id"), id}).out);
        const auto parent = QRegularExpression(QStringLiteral(R"(Parent window id: (.*))")).match(tree);
        // Heights 1 to 63 pass; 0 is what windowGeometry() gives for a window that has gone.
        if (parent.hasMatch() && !parent.captured(1).contains(QStringLiteral("the root window")) &&
            geometry.height() > 0 && geometry.height() < 64)
            return geometry;
    }
    return std::nullopt;
}

} // namespace Desktop

LarkspanProcess::LarkspanProcess(QStringList args) : m_process(std::make_unique<QProcess>()), m_args(std::move(args)) {
    // Standard error joins standard output, so log() sees both in one stream.
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("LARKSPAN_TEST_KEEP_HOME"));
    // Set explicitly so that the later setters and settingsPath() find a full copy, HOME included,
    // to work on.
    m_process->setProcessEnvironment(env);
}

LarkspanProcess::~LarkspanProcess() {
    if (isRunning()) {
        m_process->kill();
        m_process->waitForFinished(3000);
    }
}

QString LarkspanProcess::binary() { return QStringLiteral(LARKSPAN_BINARY); }

// Takes effect at the next start(); a running child keeps the environment it was given.
void LarkspanProcess::setEnvironment(const QString& name, const QString& value) {
    QProcessEnvironment env = m_process->processEnvironment();
    env.insert(name, value);
    m_process->setProcessEnvironment(env);
}

void LarkspanProcess::unsetEnvironment(const QString& name) {
    QProcessEnvironment env = m_process->processEnvironment();
    env.remove(name);
    m_process->setProcessEnvironment(env);
}

void LarkspanProcess::runAsUser(unsigned uid, unsigned gid) {
    m_user = std::pair{uid, gid};
    m_process->setChildProcessModifier([uid, gid] {
        // Runs in the child before the program is executed. The user id goes last, because without
        // root the groups could no longer be changed. If a step fails, the child ends with 126
        // instead of running under the wrong identity.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid_t(gid)) != 0 || ::setuid(uid_t(uid)) != 0)
            ::_exit(126);
    });
}

QString LarkspanProcess::settingsPath() const {
    // Read from the child's environment, not this process's: HOME=/tmp/h without XDG_CONFIG_HOME
    // leads to a file in /tmp/h/.config.
    const QProcessEnvironment env = m_process->processEnvironment();
    QString config = env.value(QStringLiteral("XDG_CONFIG_HOME"));
    if (config.isEmpty())
        config = env.value(QStringLiteral("HOME")) + QStringLiteral("/.config");
    return config + QLatin1Char('/') + Bundle::identifier() + QStringLiteral(".conf");
}

void LarkspanProcess::markFirstRunGuideCompleted() {
    const QString path = settingsPath();
    QFile file(path);
    QByteArray text;
    if (file.open(QIODevice::ReadOnly))
        text = file.readAll();
    file.close();
    // The key counts whatever its value, so a test that wrote false keeps it, and a second start()
    // adds no duplicate.
    if (text.contains("onboarding.completed"))
        return;
    QDir().mkpath(QFileInfo(path).absolutePath());
    // Appended as a section of its own, so that whatever a test wrote stays as written.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    // Text without a final newline gets one first, or the section header would be glued to its
    // last line: "a=1" becomes "a=1", then "[General]" on its own line.
    file.write((text.isEmpty() || text.endsWith('\n') ? "" : "\n") + QByteArray("[General]\nonboarding.completed=true\n"));
    file.close();
    // The file was written by this process's user, so it is handed to the user the child will run
    // as.
    if (m_user && ::chown(QFile::encodeName(path).constData(), uid_t(m_user->first), gid_t(m_user->second)) != 0)
        std::perror("chown");
}

// True means only that the process was launched; waitUntilReady() tells when its window is up.
bool LarkspanProcess::start() {
    if (!m_allowsFirstRunGuide)
        markFirstRunGuideCompleted();
    m_process->start(m_program.isEmpty() ? binary() : m_program, m_args);
    return m_process->waitForStarted(5000);
}

qint64 LarkspanProcess::pid() const { return m_process->processId(); }

bool LarkspanProcess::isRunning() const { return m_process->state() == QProcess::Running; }

QString LarkspanProcess::log() {
    // readAll() drains the process's buffer, so the text is collected in m_log; waitForLog()
    // therefore also finds lines that came before it was called.
    m_log += QString::fromUtf8(m_process->readAll());
    return m_log;
}

bool LarkspanProcess::waitForLog(const QString& text, int timeoutMs) {
    return Desktop::waitUntil([&] { return log().contains(text); }, timeoutMs);
}

bool LarkspanProcess::waitUntilReady(int timeoutMs) {
    return Desktop::waitUntil(
        [&] {
            // The process is checked first because pid() is 0 once it has ended. Each poll runs
            // xdotool, hence the longer step of 100 ms.
            return isRunning() &&
                   !Desktop::run("xdotool", {"search", "--onlyvisible", "--pid", QString::number(pid())})
                        .out.trimmed()
                        .isEmpty();
        },
        timeoutMs, 100);
}

bool LarkspanProcess::waitForExit(int timeoutMs) {
    const bool done = Desktop::waitUntil([&] { return !isRunning(); }, timeoutMs);
    // Collects what the process wrote just before it ended.
    log();
    return done;
}

int LarkspanProcess::exitCode() const { return m_process->exitCode(); }

QProcess::ExitStatus LarkspanProcess::exitStatus() const { return m_process->exitStatus(); }

void LarkspanProcess::signal(int signo) {
    // After the exit pid() is 0, and kill() with 0 would signal the test's own process group.
    if (isRunning())
        ::kill(pid_t(pid()), signo);
}
