/*
 * Returns free heap pages to the system through malloc_trim while no visible window is active. A
 * single one-shot timer drives it: each timeout arms the next, whether or not it trimmed, and a
 * loss of focus shortens the wait.
 */
#include "App/HeapTrimmer.h"

#include <QGuiApplication>
#include <QWindow>

#include <algorithm>
#include <malloc.h>

HeapTrimmer::HeapTrimmer() {
    m_timer.setSingleShot(true);
}

void HeapTrimmer::start() {
    // Call start() once, with the application object in place: a second call would connect
    // everything again.
    QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] {
        const QWindowList windows = QGuiApplication::topLevelWindows();
        const auto active = [](QWindow* w) { return w->isVisible() && w->isActive(); };
        if (std::none_of(windows.begin(), windows.end(), active))
            malloc_trim(0);
        m_timer.start(30000);
    });
    QObject::connect(qApp, &QGuiApplication::applicationStateChanged, &m_timer,
                     [this](Qt::ApplicationState state) {
                         // Starting a running timer restarts it, so both signals of one focus loss
                         // end in one trim.
                         if (state != Qt::ApplicationActive)
                             m_timer.start(1000);
                     });
    QObject::connect(qApp, &QGuiApplication::focusWindowChanged, &m_timer, [this](QWindow* window) {
        if (!window)
            m_timer.start(1000);
    });
    m_timer.start(30000);
}
