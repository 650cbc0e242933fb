#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <cstdio>
#include <unistd.h>
#include <vector>

// Benchmarks that need an X server run themselves again inside tests/harness/xenv.sh (a private
// Xvfb with openbox and a tray host) on Qt's xcb platform. Returns 0 only inside that session,
// or 2 when the harness cannot be run.
inline int reenterPrivateXSession(const char* xenv, int argc, char* argv[]) {
    if (!qEnvironmentVariableIsEmpty("XENV_DIR")) {
        qputenv("QT_QPA_PLATFORM", "xcb");
        return 0;
    }
    std::vector<char*> args{const_cast<char*>(xenv)};
    for (int i = 0; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(xenv, args.data());
    std::perror("cannot run the X harness");
    return 2;
}
