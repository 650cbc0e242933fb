// A second X client for tests: holds a key grab, or shows a window, until it is killed.
//   larkspan_test_helper grab KEYCODE MODIFIERS      prints "status=N"
//   larkspan_test_helper window TITLE [DESKTOP_ID]  prints "window=N"
#include "Platform/HotkeyGrabber.h"

#include <QApplication>
#include <QWidget>

#include <cstdio>

int main(int argc, char* argv[]) {
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 4 && args[1] == u"grab") {
        const int status = HotkeyGrabber::shared().grab(1, args[2].toUInt(), args[3].toUInt());
        std::printf("status=%d\n", status);
        std::fflush(stdout);
        return app.exec();
    }
    if (args.size() >= 3 && args[1] == u"window") {
        // The desktop id becomes the WM_CLASS class as well, as Larkspan's own windows have it.
        if (args.size() >= 4) {
            QCoreApplication::setApplicationName(args[3]);
            QGuiApplication::setDesktopFileName(args[3]);
        }
        QWidget window;
        window.setWindowTitle(args[2]);
        window.resize(320, 200);
        window.show();
        std::printf("window=%llu\n", static_cast<unsigned long long>(window.winId()));
        std::fflush(stdout);
        return app.exec();
    }
    std::fprintf(stderr, "usage: larkspan_test_helper grab KEYCODE MODIFIERS | window TITLE [DESKTOP_ID]\n");
    return 2;
}
