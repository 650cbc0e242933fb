#pragma once

#include <QObject>
#include <QString>

#include <memory>

class SingleInstance;

// The application's spine: keeps one instance per user, runs the launch sequence in its
// fixed order, and owns every long-lived service.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    AppDelegate();
    ~AppDelegate() override;

    // Single instance. False when another instance runs: this process gives way at once
    // and must not run the launch sequence.
    bool applicationWillFinishLaunching();
    void applicationDidFinishLaunching();
    void applicationWillTerminate();

private:
    void bringToFront();

    std::unique_ptr<SingleInstance> m_instance;
};
