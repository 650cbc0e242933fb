#pragma once

#include "Shared/AppSettings.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

class ClipStore;

// The settings form's own state and rules: usage figures, the retention limits applied at
// once, the excluded-application candidates, and the texts the form derives. The form only
// shows them and reports what the user did.
class SettingsController : public QObject {
    Q_OBJECT
public:
    // The range and step of a retention stepper.
    struct Limits {
        qint64 minimum;
        qint64 maximum;
        qint64 step;
    };
    static constexpr Limits itemLimits{50, 5000, 50};
    static constexpr Limits dayLimits{1, 365, 1};
    static constexpr Limits megabyteLimits{50, 5000, 50};

    struct AppCandidate {
        QString id;
        QString name;
        bool operator==(const AppCandidate&) const = default;
    };

    // Without a store the usage figures stay 0 and retention does nothing. isTrusted is the
    // accessibility trust test.
    SettingsController(AppSettings& settings, ClipStore* store, std::function<bool()> isTrusted,
                       QObject* parent = nullptr);

    AppSettings& settings() const { return m_settings; }

    qint64 itemCount() const { return m_itemCount; }
    qint64 usageBytes() const { return m_usageBytes; }
    std::optional<QString> note() const { return m_note; }
    bool accessibilityGranted() const { return m_accessibilityGranted; }

    // The delegate's clear-history action (it asks for confirmation itself).
    std::function<void()> onClearAll;
    // Starts an interactive update check; nothing is connected until the updater exists.
    std::function<void()> onCheckForUpdates;

    // The form came on screen: login item re-read, trust test, usage figures.
    void formShown();
    // The application became active again: the trust test only.
    void applicationBecameActive();
    // Applies the current limits to the store, then reads the usage again.
    void cleanupAndRefresh();
    // "立即清理".
    void cleanupNow();
    // "清空全部…": the callback, then fresh figures.
    void clearAll();
    void checkForUpdates();

    // One stepper click (+1 up, -1 down) on a limit; stores the new value when it moved.
    void stepMaxItems(int direction);
    void stepMaxDays(int direction);
    void stepMaxMegabytes(int direction);
    static qint64 stepped(qint64 value, int direction, const Limits& limits);

    // Excluded applications, ascending by identifier, with their names.
    QList<AppCandidate> excludedApplications() const;
    void add(const QString& bundleID);
    void remove(const QString& bundleID);
    // Candidates from the desktop-file ids of the applications' windows, in window order.
    QList<AppCandidate> runningCandidates(const QList<std::optional<QString>>& windowApplicationIds) const;
    static QList<AppCandidate> candidates(const QList<std::optional<QString>>& windowApplicationIds,
                                          const QString& ownID, const QSet<QString>& excluded,
                                          const std::function<QString(const QString&)>& nameOf);

    // The hint under the launch-at-login toggle; none when there is nothing to say.
    std::optional<QString> launchAtLoginHint() const;
    QString displayPath() const;
    QString usageText() const { return usageText(m_itemCount, m_usageBytes); }
    QString lastCheckText() const;
    QString screenshotFooter() const { return screenshotFooter(m_settings.hotkeys()); }

    static QString usageText(qint64 items, qint64 bytes);
    static QString lastCheckText(const std::optional<QDateTime>& lastCheck, const QDateTime& now);
    static QString relativeText(const QDateTime& date, const QDateTime& now);
    static QString screenshotFooter(const AppSettings::Hotkeys& hotkeys);
    static QString accessibilityText(bool granted);
    // The data footer naming the history folder as the user sees it.
    static QString dataFooter(const QString& historyFolder);
    // Where the folder chooser opens: the screenshot folder, or home while it does not exist yet
    // (the dialog would otherwise open wherever the process happens to be).
    static QString pickerStart(const QString& screenshotFolder, const QString& home);

signals:
    // Usage figures, note or trust changed.
    void stateChanged();

private:
    void readUsage();
    void setAccessibilityGranted(bool granted);

    AppSettings& m_settings;
    ClipStore* m_store;
    std::function<bool()> m_isTrusted;
    qint64 m_itemCount = 0;
    qint64 m_usageBytes = 0;
    std::optional<QString> m_note;
    bool m_accessibilityGranted = false;
};
