#include "support/Desktop.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QThread>

#include <csignal>
#include <grp.h>
#include <unistd.h>
#include <time.h>

namespace Desktop {

Result run(const QString& program, const QStringList& args, int timeoutMs, const QByteArray& input) {
    QProcess p;
    p.start(program, args);
    Result r;
    if (!p.waitForStarted(5000))
        return r;
    if (!input.isEmpty())
        p.write(input);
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

} // namespace Desktop

LarkspanProcess::LarkspanProcess(QStringList args) : m_process(std::make_unique<QProcess>()), m_args(std::move(args)) {
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("LARKSPAN_TEST_KEEP_HOME"));
    m_process->setProcessEnvironment(env);
}

LarkspanProcess::~LarkspanProcess() {
    if (isRunning()) {
        m_process->kill();
        m_process->waitForFinished(3000);
    }
}

QString LarkspanProcess::binary() { return QStringLiteral(LARKSPAN_BINARY); }

void LarkspanProcess::setEnvironment(const QString& name, const QString& value) {
    QProcessEnvironment env = m_process->processEnvironment();
    env.insert(name, value);
    m_process->setProcessEnvironment(env);
}

void LarkspanProcess::runAsUser(unsigned uid, unsigned gid) {
    m_process->setChildProcessModifier([uid, gid] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid_t(gid)) != 0 || ::setuid(uid_t(uid)) != 0)
            ::_exit(126);
    });
}

bool LarkspanProcess::start() {
    m_process->start(m_program.isEmpty() ? binary() : m_program, m_args);
    return m_process->waitForStarted(5000);
}

qint64 LarkspanProcess::pid() const { return m_process->processId(); }

bool LarkspanProcess::isRunning() const { return m_process->state() == QProcess::Running; }

QString LarkspanProcess::log() {
    m_log += QString::fromUtf8(m_process->readAll());
    return m_log;
}

bool LarkspanProcess::waitForLog(const QString& text, int timeoutMs) {
    return Desktop::waitUntil([&] { return log().contains(text); }, timeoutMs);
}

bool LarkspanProcess::waitUntilReady(int timeoutMs) {
    return Desktop::waitUntil(
        [&] {
            return isRunning() &&
                   !Desktop::run("xdotool", {"search", "--onlyvisible", "--pid", QString::number(pid())})
                        .out.trimmed()
                        .isEmpty();
        },
        timeoutMs, 100);
}

bool LarkspanProcess::waitForExit(int timeoutMs) {
    const bool done = Desktop::waitUntil([&] { return !isRunning(); }, timeoutMs);
    log();
    return done;
}

int LarkspanProcess::exitCode() const { return m_process->exitCode(); }

QProcess::ExitStatus LarkspanProcess::exitStatus() const { return m_process->exitStatus(); }

void LarkspanProcess::signal(int signo) {
    if (isRunning())
        ::kill(pid_t(pid()), signo);
}

ForeignGrab::ForeignGrab(std::uint32_t keyCode, std::uint32_t modifiers) {
    m_process.start(QStringLiteral(LARKSPAN_TEST_HELPER),
                    {QStringLiteral("grab"), QString::number(keyCode), QString::number(modifiers)});
    if (!m_process.waitForStarted())
        return;
    Desktop::waitUntil([&] {
        m_process.waitForReadyRead(50);
        return m_process.peek(64).contains("status=");
    });
    const QByteArray line = m_process.readAll().trimmed();
    if (line.startsWith("status="))
        m_status = line.mid(7).toInt();
}

ForeignGrab::~ForeignGrab() {
    m_process.kill();
    m_process.waitForFinished();
}
