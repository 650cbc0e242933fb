#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

// The clipboard owner program of the X tests (support/probe): offers formats on command and
// logs every format requested of it, the keys its text field receives and the field's text.
class ProbeProcess {
public:
    ProbeProcess();
    ~ProbeProcess();

    // Starts it and waits for its window.
    bool start();
    qint64 pid() const;
    std::uint32_t window() const { return m_window; }

    void send(const QString& command);
    // Sends "offer" with the given FORMAT=VALUE pairs and waits until it owns the clipboard.
    bool offer(const QStringList& offers);

    // Every output line so far.
    QStringList lines();
    // The formats requested since the last clearLog().
    QStringList requested();
    void clearLog();
    bool waitForLine(const QString& prefix, int timeoutMs = 5000);

private:
    std::unique_ptr<QProcess> m_process;
    QStringList m_lines;
    QByteArray m_partial;
    std::uint32_t m_window = 0;
};
