#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <cerrno>
#include <unistd.h>

// Test hooks for the steps of putting a rebuilt file in place, compiled only into builds made
// with LARKSPAN_TEST_HOOKS: LARKSPAN_RECOVERY_EXIT_AT ends the process right after the named
// step, as a kill would; LARKSPAN_RECOVERY_FAIL_AT makes the named step fail as on a file
// system that turned read-only. A release build reads neither.
namespace RecoveryHooks {

inline void stepDone([[maybe_unused]] const char* step) {
#ifdef LARKSPAN_TEST_HOOKS
    if (qgetenv("LARKSPAN_RECOVERY_EXIT_AT") == step)
        ::_exit(86);
#endif
}

inline bool refused([[maybe_unused]] const char* step) {
#ifdef LARKSPAN_TEST_HOOKS
    if (qgetenv("LARKSPAN_RECOVERY_FAIL_AT") != step)
        return false;
    errno = EROFS;
    return true;
#else
    return false;
#endif
}

} // namespace RecoveryHooks
