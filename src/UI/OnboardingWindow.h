#pragma once

#include "Capture/PermissionSystem.h"

#include <QObject>
#include <QPointer>
#include <QString>

class AppSettings;
class ClosingWindow;
class OnboardingView;
class QWidget;

// The first-run guide's window: opens the three pages, marks the guide completed however it
// closes, and relaunches Larkspan after closing when screen recording was granted meanwhile.
// Main thread.
class OnboardingWindow : public QObject {
    Q_OBJECT
public:
    // What the guide asks of the system.
    struct Environment {
        PermissionSystem system;
        // The folder of the running bundle.
        QString bundleRoot;
    };
    static Environment systemEnvironment();

    // settings: the hot-key bindings shown, and the user defaults that keep "onboarding.completed".
    OnboardingWindow(AppSettings& settings, Environment environment, QObject* parent = nullptr);
    ~OnboardingWindow() override;

    // Opens the guide, or brings the open one to the front as it is.
    void show();

    QWidget* window() const;
    OnboardingView* view() const;
    bool needsRelaunch() const { return m_needsRelaunch; }

    // The hint about moving Larkspan into the Applications folder (~/Applications): not for a
    // development build, and not for a bundle inside that folder; for any other place.
    static bool showsInstallHint(const QString& bundleRoot, const QString& applicationsFolder, bool devBuild);

private:
    void windowWillClose();

    AppSettings& m_settings;
    Environment m_environment;
    QPointer<ClosingWindow> m_window;
    QPointer<OnboardingView> m_view;
    bool m_needsRelaunch = false;
};
