/*
 * Turns a capture failure into the text the user reads, taken either from a fixed message per
 * engine error or from the platform's own description.
 */
#include "Capture/CaptureError.h"

namespace CaptureErrors {

QString description(CaptureError error) {
    switch (error) {
    case CaptureError::displayNotFound:
        return QStringLiteral("找不到这块显示器");
    case CaptureError::displayAsleep:
        return QStringLiteral("屏幕正在休眠，唤醒后再按一次");
    case CaptureError::windowNotFound:
        return QStringLiteral("窗口已经关闭了");
    }
    return {};
}

} // namespace CaptureErrors

CaptureFailure CaptureFailure::platform(QString description) {
    CaptureFailure failure;
    failure.m_platformDescription = std::move(description);
    return failure;
}

QString CaptureFailure::description() const {
    // platform() leaves m_error empty, so its text comes through unchanged.
    return m_error ? CaptureErrors::description(*m_error) : m_platformDescription;
}
