#include "App/AppDelegate.h"
#include "Capture/CapturePermission.h"
#include "Platform/Bundle.h"
#include "Platform/Pasteboard.h"
#include "Platform/Session.h"
#include "Platform/SignalWatcher.h"
#include "Platform/SystemTranslations.h"
#include "Platform/WorkQueue.h"
#include "Shared/AppSettings.h"
#include "Shared/HotkeyCenter.h"
#include "Shared/SettingsMigrator.h"

#include <QApplication>
#include <QThreadPool>

#include <cstdlib>
#include <malloc.h>

int main(int argc, char* argv[]) {
    // Fixed thresholds: glibc raises them after large blocks are freed (an engine's, an image's)
    // and then keeps that much freed memory of a worker thread's arena resident for good.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024);

    // Larkspan speaks X11; under Wayland it runs through XWayland.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");

    // Before anything reads the user defaults.
    SettingsMigrator::runIfNeeded();

    QApplication app(argc, argv);
    // The bundle identifier doubles as the WM_CLASS class and desktop-file id of our windows,
    // which is how other programs (and a second Larkspan) recognise them.
    QApplication::setApplicationName(Bundle::identifier());
    QApplication::setApplicationVersion(Bundle::version());
    QApplication::setDesktopFileName(Bundle::identifier());
    QApplication::setQuitOnLastWindowClosed(false);
    SystemTranslations::install(app);

    // A relaunched Larkspan lets the one that started it finish quitting before it looks
    // for a running instance; otherwise it would give way to a process on its way out.
    CapturePermission::waitForPredecessor(QCoreApplication::arguments());

    int code = EXIT_SUCCESS;
    {
        AppDelegate delegate(AppSettings::shared(), std::nullopt, Pasteboard::general(),
                             HotkeyCenter::shared());
        if (const auto launch = delegate.applicationWillFinishLaunching();
            launch != AppDelegate::Launch::Continue)
            return launch == AppDelegate::Launch::GiveWay ? EXIT_SUCCESS : EXIT_FAILURE;

        // Started once this process is the one that stays.
        Session::connectBusInBackground();
        // exit(), not quit(): a quit that asks the windows first is refused by an open alert and lost.
        SignalWatcher signalWatcher([](int) { QCoreApplication::exit(0); });
        QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate,
                         &AppDelegate::applicationWillTerminate);
        // Before the loop, in one go: the hot keys are held from the launch's first steps, and a
        // press that comes meanwhile waits in the X queue until everything it needs exists.
        // After the fatal alert the process ends without its loop.
        if (delegate.applicationDidFinishLaunching())
            code = app.exec();
    }
    // The application's destructor waits for the shared workers, and one may be seconds into a
    // certificate read, a checksum or a copy; a recognition thread may still be in a step that
    // does not look at its cancellation. The store is closed by now: a quit does not wait, and
    // no static destructor runs under a thread that is still working.
    if (WorkQueue::running() > 0 || !QThreadPool::globalInstance()->waitForDone(500))
        std::_Exit(code);
    return code;
}
