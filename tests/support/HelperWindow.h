#pragma once

#include <QProcess>
#include <QStringList>

#include <cstdint>
#include <functional>

// Runs until the condition holds or the deadline passes, handling events meanwhile.
bool pumpUntil(const std::function<bool()>& condition, int timeoutMs = 5000);

// A window of another application (the test helper), shown and managed for as long as this
// object lives. "window TITLE [DESKTOP_ID]" by default; other helper modes through the
// arguments.
class HelperWindow {
public:
    explicit HelperWindow(const QStringList& extra = {}, const QStringList& mode = {"window", "Helper"},
                          const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());
    ~HelperWindow();
    HelperWindow(const HelperWindow&) = delete;
    HelperWindow& operator=(const HelperWindow&) = delete;

    qint64 pid() const { return m_process.processId(); }
    void kill();

    std::uint32_t window = 0;

private:
    QProcess m_process;
};
