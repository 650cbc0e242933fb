#pragma once

#include "support/Desktop.h"

#include <QByteArray>
#include <QProcess>
#include <QString>

// A clipboard owner whose TARGETS list names that many atoms of its own, none of them readable
// (larkspan_test_helper many-targets), or another hostile owner of the helper. It logs every
// request it is sent.
class ManyTargets {
public:
    ManyTargets() = default;
    ManyTargets(const ManyTargets&) = delete;
    ManyTargets& operator=(const ManyTargets&) = delete;
    ~ManyTargets() {
        m_process.kill();
        m_process.waitForFinished(5000);
    }

    // Starts it and waits until it owns the clipboard.
    bool start(int count) { return startOwner({QStringLiteral("many-targets"), QString::number(count)}); }
    // Another hostile owner of the helper: "drip" sends its text by INCR a byte at a time.
    bool startOwner(const QStringList& arguments) {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(LARKSPAN_TEST_HELPER), arguments);
        return m_process.waitForStarted(5000) && waitForLine("owned", 30000);
    }
    // Waits for a line of its output ("owned", "requested TARGETS", "lost").
    bool waitForLine(const QByteArray& line, int timeoutMs) {
        return Desktop::waitUntil(
            [&] {
                m_out += m_process.readAllStandardOutput();
                return m_out.split('\n').contains(line);
            },
            timeoutMs);
    }

private:
    QProcess m_process;
    QByteArray m_out;
};
