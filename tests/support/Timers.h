#pragma once

#include <QMetaObject>
#include <QTimer>

#include <gtest/gtest.h>

namespace TestTimers {

// Runs what a pending single-shot timer would run when it expires, at once, and stops it.
inline void fire(const QTimer& timer) {
    ASSERT_TRUE(timer.isActive()) << "nothing is pending";
    auto& pending = const_cast<QTimer&>(timer);
    pending.stop();
    QMetaObject::invokeMethod(&pending, "timeout", Qt::DirectConnection);
}

} // namespace TestTimers
