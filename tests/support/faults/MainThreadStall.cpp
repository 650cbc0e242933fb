// Loaded into Larkspan with LD_PRELOAD: a SIGUSR2 sent with sigqueue() stops the main thread
// for as many milliseconds as the signal's value says, as a long step on it would (a recovery,
// a quit, a large copy); the other threads run on.
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>

namespace {

pthread_t mainThread;

void stall(int, siginfo_t* info, void*) {
    const int ms = info ? info->si_value.sival_int : 0;
    if (!pthread_equal(pthread_self(), mainThread)) {
        // Delivered to another thread: passed on to the one it is meant for.
        pthread_sigqueue(mainThread, SIGUSR2, sigval{ms});
        return;
    }
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

__attribute__((constructor)) void install() {
    mainThread = pthread_self();
    struct sigaction action {};
    action.sa_sigaction = &stall;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR2, &action, nullptr);
}

} // namespace
