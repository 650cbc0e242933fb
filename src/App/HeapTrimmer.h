#pragma once

#include <QTimer>

// While none of its windows is active, Larkspan waits in the tray, mostly for hours: the
// heap's free pages that the work since the last time left behind go back to the system.
// The libraries' code stays mapped: those are clean file pages the kernel takes back by
// itself when memory is short. Runs on the main thread.
class HeapTrimmer {
public:
    HeapTrimmer();
    // A second after a window lets go of the focus, then every 30 s. Whether one is active is
    // asked of the windows themselves: a focused window that closes may leave the application
    // state active.
    void start();

private:
    QTimer m_timer;
};
