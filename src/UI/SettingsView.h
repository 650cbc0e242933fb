#pragma once

#include <QWidget>

#include <functional>

class AppSettings;
class ClipStore;
class ExcludedApplicationList;
class HotkeyManager;
class HotkeyRow;
class KeyboardGrab;
class QBoxLayout;
class QLabel;
class QToolButton;
class QVBoxLayout;
class SettingsController;
class WindowSystem;

// The settings form "设置": seven sections (通用, 快捷键, 截图, 保留策略, 排除的应用, 更新, 数据),
// each with a header and a footer, in a window 500 wide and up to 820 high (less on a small
// screen; the form scrolls). Every control writes its setting at once; what the form derives
// comes from its controller. Esc and Ctrl+W close it.
class SettingsView : public QWidget {
    Q_OBJECT
public:
    static constexpr int width = 500;
    static constexpr int height = 820;
    static constexpr int minimumHeight = 320;

    // store may be null: the usage figures then stay 0 and retention does nothing. historyFolder
    // is the store's folder, named in the data footer.
    SettingsView(AppSettings& settings, ClipStore* store, const QString& historyFolder,
                 HotkeyManager& hotkeys, KeyboardGrab& grab, WindowSystem& windows,
                 std::function<bool()> isTrusted, QWidget* parent = nullptr);
    ~SettingsView() override;

    SettingsController& controller() const { return *m_controller; }
    HotkeyRow* hotkeyRow(int index) const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    QVBoxLayout* addSection(QVBoxLayout* page, const QString& header, QLabel* footer);
    QLabel* footer(const QString& text);
    // A check box that writes its setting at once and follows it.
    template <typename Getter, typename Setter>
    void addToggle(QVBoxLayout* box, const QString& name, const QString& text, Getter getter, Setter setter);
    void buildGeneral(QVBoxLayout* page);
    void buildHotkeys(QVBoxLayout* page, HotkeyManager& hotkeys, KeyboardGrab& grab);
    void buildScreenshots(QVBoxLayout* page);
    void buildRetention(QVBoxLayout* page);
    void buildExclusions(QVBoxLayout* page);
    void buildUpdates(QVBoxLayout* page);
    void buildData(QVBoxLayout* page, const QString& historyFolder);
    void addStepper(QVBoxLayout* box, const QString& name, const QString& label,
                    const std::function<QString()>& valueText, const std::function<void(int)>& step);
    // A small secondary text, a flexible space and a button.
    void addNoteAndButton(QVBoxLayout* box, const QString& noteName, const std::function<QString()>& note,
                          const QString& buttonName, const QString& buttonText,
                          const std::function<void()>& action);
    void rebuildExcluded();
    void rebuildAddMenu();
    void pickScreenshotDirectory();
    void pickApplication();
    void refresh();

    AppSettings& m_settings;
    WindowSystem& m_windows;
    SettingsController* m_controller;
    QList<HotkeyRow*> m_hotkeyRows;
    QList<std::function<void()>> m_refreshers;
    QWidget* m_accessibilityRow = nullptr;
    QLabel* m_noExclusions = nullptr;
    ExcludedApplicationList* m_excludedList = nullptr;
    QToolButton* m_addApplication = nullptr;
};
