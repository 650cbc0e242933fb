/*
 * Starts the helper program, reads the window id it prints and waits until the window system knows
 * its window, pumping events throughout.
 */
#include "support/HelperWindow.h"

#include "Platform/WindowSystem.h"
#include "support/Desktop.h"

#include <QCoreApplication>

bool pumpUntil(const std::function<bool()>& condition, int timeoutMs) {
    return Desktop::waitUntil(
        [&] {
            QCoreApplication::processEvents();
            return condition();
        },
        timeoutMs);
}

HelperWindow::HelperWindow(const QStringList& extra, const QStringList& mode, const QProcessEnvironment& environment) {
    m_process.setProcessEnvironment(environment);
    m_process.start(QStringLiteral(LARKSPAN_TEST_HELPER), mode + extra);
    pumpUntil([&] {
        m_process.waitForReadyRead(20);
        return m_process.peek(64).contains('\n');
    });
    const QByteArray line = m_process.readLine().trimmed();
    // Without such a line window stays 0.
    if (line.startsWith("window="))
        window = line.mid(7).toUInt();
    // The printed id alone does not show that the window can be looked up by process; a timeout
    // here is not reported.
    pumpUntil([&] { return WindowSystem::shared().windowOfProcess(pid()).has_value(); });
}

HelperWindow::~HelperWindow() { kill(); }

void HelperWindow::kill() {
    m_process.kill();
    m_process.waitForFinished();
}
