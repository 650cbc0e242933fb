/*
 * Runs the helper as a separate X client and reads its status line; killing it closes its
 * connection, which releases the grab.
 */
#include "support/ForeignGrab.h"

#include "support/Desktop.h"

ForeignGrab::ForeignGrab(std::uint32_t keyCode, std::uint32_t modifiers) {
    m_process.start(QStringLiteral(LARKSPAN_TEST_HELPER),
                    {QStringLiteral("grab"), QString::number(keyCode), QString::number(modifiers)});
    if (!m_process.waitForStarted())
        return;
    Desktop::waitUntil([&] {
        m_process.waitForReadyRead(50);
        // peek() leaves the bytes in place for the readAll() below.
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
