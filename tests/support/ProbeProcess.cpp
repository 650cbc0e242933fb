/*
 * Drives the clipboard probe through its pipes: commands go to its standard input, one a line, and
 * its log comes back on standard output. lines() alone reads that output, and the waits and
 * filters work on the list it keeps. start() has to come first, as it launches the process and
 * learns its window id.
 */
#include "support/ProbeProcess.h"

#include "support/Desktop.h"

#include <QCoreApplication>

ProbeProcess::ProbeProcess() : m_process(std::make_unique<QProcess>()) {}

ProbeProcess::~ProbeProcess() {
    if (m_process->state() != QProcess::NotRunning) {
        // The end of its input comes first; it is killed only if it still runs two seconds later.
        m_process->closeWriteChannel();
        if (!m_process->waitForFinished(2000)) {
            m_process->kill();
            m_process->waitForFinished(2000);
        }
    }
}

bool ProbeProcess::start() {
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process->start(QStringLiteral(LARKSPAN_CLIPBOARD_PROBE), {});
    if (!m_process->waitForStarted(5000))
        return false;
    if (!waitForLine(QStringLiteral("window "), 10000))
        return false;
    for (const QString& line : std::as_const(m_lines)) {
        if (line.startsWith(QLatin1String("window ")))
            m_window = std::uint32_t(line.mid(7).toULongLong());
    }
    // Text that is no number converts to 0, so a garbled id makes start() fail.
    return m_window != 0;
}

qint64 ProbeProcess::pid() const {
    return m_process->processId();
}

void ProbeProcess::send(const QString& command) {
    m_process->write((command + u'\n').toUtf8());
    m_process->waitForBytesWritten(1000);
}

bool ProbeProcess::offer(const QStringList& offers) {
    // Counted before sending, so that an old answer cannot pass for the new one: with two in the
    // log it waits for a third.
    const qsizetype before = lines().count(QStringLiteral("offered"));
    send(QStringLiteral("offer\t") + offers.join(u'\t'));
    return Desktop::waitUntil([&] { return lines().count(QStringLiteral("offered")) > before; }, 5000);
}

QStringList ProbeProcess::lines() {
    QCoreApplication::processEvents();
    m_partial += m_process->readAllStandardOutput();
    qsizetype end;
    // Only whole lines are taken; an unfinished one stays in m_partial until its newline comes.
    while ((end = m_partial.indexOf('\n')) >= 0) {
        m_lines.append(QString::fromUtf8(m_partial.left(end)));
        m_partial.remove(0, end + 1);
    }
    return m_lines;
}

QStringList ProbeProcess::requested() {
    QStringList formats;
    for (const QString& line : lines()) {
        if (line.startsWith(QLatin1String("requested ")))
            formats.append(line.mid(10));
    }
    return formats;
}

void ProbeProcess::clearLog() {
    lines();
    m_lines.clear();
}

bool ProbeProcess::waitForLine(const QString& prefix, int timeoutMs) {
    return Desktop::waitUntil(
        [&] {
            for (const QString& line : lines()) {
                if (line.startsWith(prefix))
                    return true;
            }
            return false;
        },
        timeoutMs);
}
