#pragma once

#include "Capture/PermissionSystem.h"
#include "Shared/HotkeyAction.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <utility>

class PermissionRow;
class QLabel;
class QPushButton;
class QStackedWidget;

// The three pages of the first-run guide: welcome, the two permissions, the four hot keys.
// The page, the permission states and the note are its own and live as long as it does.
// Main thread.
class OnboardingView : public QWidget {
    Q_OBJECT
public:
    static constexpr int width = 520;
    static constexpr int height = 442;

    // hotkeys: the four actions in their order, each with the text of its current binding.
    // grantedAtOpen: the screen-recording preflight when the guide was built.
    OnboardingView(QList<std::pair<HotkeyAction, QString>> hotkeys, bool showsInstallHint, bool grantedAtOpen,
                   PermissionSystem permissions, QWidget* parent = nullptr);

    // A relaunch is due once the guide closes.
    std::function<void()> onNeedsRelaunch;
    // The user finished the guide ("完成").
    std::function<void()> onFinish;

    // 0 welcome, 1 permissions, 2 shortcuts.
    int page() const { return m_page; }
    bool screenGranted() const { return m_screenGranted; }
    bool accessGranted() const { return m_accessGranted; }
    std::optional<QString> note() const { return m_note; }
    // The line under the permission list as shown.
    QString noteText() const;
    // "开始使用", "下一步" or "完成", bound to Return.
    QPushButton* primaryButton() const;
    QPushButton* backButton() const;
    PermissionRow* screenRow() const;
    PermissionRow* accessRow() const;

    // Larkspan became the active application: both permissions are read again.
    void applicationDidBecomeActive();

    // The description of an action on the shortcuts page.
    static QString description(HotkeyAction action);

private:
    QWidget* welcomePage(bool showsInstallHint);
    QWidget* permissionsPage();
    QWidget* shortcutsPage(const QList<std::pair<HotkeyAction, QString>>& hotkeys);
    QWidget* footer();
    QWidget* featureLine(const QString& symbol, const QString& keys, const QString& text, QWidget* parent);
    void setPage(int page);
    void advance();
    void setNote(const QString& note);
    void requestScreenRecording();
    void requestAccessibility();
    void showPermissions();

    PermissionSystem m_permissions;
    const bool m_grantedAtOpen;
    int m_page = 0;
    bool m_screenGranted = false;
    bool m_accessGranted = false;
    std::optional<QString> m_note;
    bool m_announcedRelaunch = false;

    QPointer<QStackedWidget> m_pages;
    QPointer<QWidget> m_dots;
    QPointer<QPushButton> m_back;
    QPointer<QPushButton> m_primary;
    QPointer<PermissionRow> m_screenRow;
    QPointer<PermissionRow> m_accessRow;
    QPointer<QLabel> m_noteLabel;
    QPointer<QLabel> m_permissionsHeading;
};
