#pragma once

#include <QString>

#include <optional>

// The engine's own reasons for giving no image; the description is what the user reads.
enum class CaptureError { displayNotFound = 0, displayAsleep = 1, windowNotFound = 2 };

namespace CaptureErrors {
// "找不到这块显示器", "屏幕正在休眠，唤醒后再按一次", "窗口已经关闭了".
QString description(CaptureError error);
} // namespace CaptureErrors

// Why a capture gave no image: one of the engine's own errors, or a failure of the X server
// described in its own words (a broken connection, a refused request).
class CaptureFailure {
public:
    CaptureFailure(CaptureError error) : m_error(error) {}
    static CaptureFailure platform(QString description);

    // None for a failure of the X server.
    std::optional<CaptureError> error() const { return m_error; }
    QString description() const;

    friend bool operator==(const CaptureFailure&, const CaptureFailure&) = default;

private:
    CaptureFailure() = default;
    std::optional<CaptureError> m_error;
    QString m_platformDescription;
};
