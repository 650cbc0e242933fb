/*
 * Runs a virtual X server for a bench and sums up timings. Constructing PrivateServer starts the
 * process, points this process's DISPLAY at it and waits until a screen grab succeeds, so it has
 * to come before anything that connects through DISPLAY. A failed start throws nothing; callers
 * find out from isRunning().
 */
#pragma once

#include "Platform/ScreenGrabber.h"

#include <QFile>
#include <QProcess>
#include <QSize>
#include <QString>
#include <QThread>

#include <algorithm>
#include <variant>
#include <vector>

// Xvfb on the first free display number, until destroyed.
class PrivateServer {
public:
    explicit PrivateServer(QSize size) {
        for (int n = 140; n < 200; ++n) {
            // Either the socket or the lock file marks a number as taken.
            if (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) || QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)))
                continue;
            m_process.start(QStringLiteral("Xvfb"), {QStringLiteral(":%1").arg(n), QStringLiteral("-screen"), QStringLiteral("0"),
                                                   QStringLiteral("%1x%2x24").arg(size.width()).arg(size.height()),
                                                   QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("+extension"),
                                                   QStringLiteral("RANDR")});
            // After a failed start no further number is tried and DISPLAY stays as it was.
            if (!m_process.waitForStarted())
                return;
            for (int i = 0; i < 200 && !QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)); ++i)
                QThread::msleep(25);
            m_display = QStringLiteral(":%1").arg(n);
            qputenv("DISPLAY", m_display.toUtf8());
            // Ready once it answers.
            for (int i = 0; i < 100; ++i) {
                // A new grabber each round, so none made before the server answered is reused.
                auto probe = ScreenGrabber::create();
                if (std::holds_alternative<ScreenGrabber::Content>(probe->content()))
                    break;
                QThread::msleep(50);
            }
            return;
        }
    }
    ~PrivateServer() {
        m_process.terminate();
        m_process.waitForFinished(3000);
    }
    bool isRunning() const { return m_process.state() == QProcess::Running; }

private:
    QProcess m_process;
    QString m_display;
};

// Median, 95th percentile and minimum of some timings.
struct Stats {
    double median, p95, min;
};

// Sorts its own copy; v must not be empty. With 20 timings the median is v[10], the upper middle
// one, and p95 is v[19].
inline Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)], v.front()};
}
