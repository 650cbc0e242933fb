#pragma once

#include "Capture/PermissionSystem.h"

#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QPointer>

#include <chrono>
#include <functional>

class PermissionRow;
class QLabel;
class QTimer;
class QWidget;

// A small checklist of the two permissions Larkspan uses, screen recording (required) and
// accessibility (optional), with their states refreshed every second while it is open. When
// screen recording turns from not granted to granted, Larkspan relaunches itself. Main thread.
class PermissionGuideWindow : public QObject {
    Q_OBJECT
public:
    // What the guide asks of the system.
    struct Environment {
        PermissionSystem system;
        std::function<void(std::chrono::milliseconds timeout, std::function<void()> onGranted)>
            pollUntilGranted;
    };
    static Environment systemEnvironment();

    static PermissionGuideWindow& shared();
    explicit PermissionGuideWindow(Environment environment, QObject* parent = nullptr);
    ~PermissionGuideWindow() override;

    // Opens the window, or brings it forward and refreshes it when it is open.
    void show();
    // Reads both permissions again; may schedule the automatic relaunch.
    void refresh();

    // Buttons.
    void requestScreenRecording();
    void requestAccessibility();
    void relaunchTapped();
    void closeTapped();

    QWidget* window() const { return m_window; }
    QLabel* screenStatus() const;
    QLabel* accessStatus() const;
    QLabel* hint() const;
    QLabel* heading() const;
    bool isRefreshing() const;
    bool isRelaunching() const { return m_isRelaunching; }

    // Where a window frame of that size starts when centred on a screen's visible frame.
    static QPoint centredOrigin(const QRect& visible, QSize frame);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build();
    // Deletes the window, if open, without the effects of a close.
    void discardWindow();
    void windowWillClose();
    void startTimer();
    void stopTimer();
    void place();

    Environment m_environment;
    QPointer<QWidget> m_window;
    QPointer<PermissionRow> m_screenRow;
    QPointer<PermissionRow> m_accessRow;
    QPointer<QLabel> m_hint;
    QPointer<QLabel> m_heading;
    QPointer<QTimer> m_refreshTimer;
    QMetaObject::Connection m_activeObservation;
    bool m_grantedAtOpen = false;
    bool m_isRelaunching = false;
};
