#pragma once

#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <functional>
#include <optional>

class QScreen;

// What the HUD's icon says: a tick when the capture did what was asked, a warning sign when it
// did not, so that a failure never looks like success.
enum class HUDSymbol { done, failure };

// The content of the HUD: its icon, a title and an optional subtitle.
class HUDView : public QWidget {
public:
    HUDView(const QString& title, const std::optional<QString>& subtitle, HUDSymbol symbol = HUDSymbol::done,
            QWidget* parent = nullptr);

    // The colour of the failure sign's disc.
    static QColor failureColour();

    // The panel's size: the longer text plus 54 across; 50 high with a subtitle, 38 without.
    QSize fittingSize() const;
    bool hasSubtitle() const { return m_hasSubtitle; }
    HUDSymbol symbol() const { return m_symbol; }
    QLabel* iconView() const { return m_iconView; }
    QLabel* titleLabel() const { return m_titleLabel; }
    QLabel* subtitleLabel() const { return m_subtitleLabel; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void layoutSubviews();

    QLabel* m_iconView;
    QLabel* m_titleLabel;
    QLabel* m_subtitleLabel;
    bool m_hasSubtitle;
    HUDSymbol m_symbol;
    // The texts before eliding.
    QString m_title;
    QString m_subtitle;
};

// A short message about a capture near the bottom of a screen, gone by itself 1.8 s later.
// The panel never takes the focus or the pointer (clicks reach what lies below), and being
// one of Larkspan's windows it is never in a later grab. A new message replaces the one
// showing at once. Main thread only.
class ScreenshotHUD : public QObject {
    Q_OBJECT
public:
    static constexpr int hideDelayMs = 1800;
    static constexpr int bottomOffset = 96;

    // Runs a call on the main thread after a delay, unless the context is gone by then.
    using Schedule = std::function<void(int ms, QObject* context, std::function<void()> call)>;

    explicit ScreenshotHUD(QObject* parent = nullptr);
    // With another way of waiting (tests drive the delays themselves).
    explicit ScreenshotHUD(Schedule schedule, QObject* parent = nullptr);
    ~ScreenshotHUD() override;

    void show(const QString& title, const std::optional<QString>& subtitle, QScreen* screen,
              HUDSymbol symbol = HUDSymbol::done);
    // Takes the message away, at once or with a 0.2 s fade.
    void hide(bool immediately);

    // The panel showing now; null when nothing shows (a fading panel is no longer it).
    QWidget* panel() const { return m_panel; }

    // Top-left corner: centred across the screen's available area, its bottom edge 96 above
    // the bottom of that area.
    static QPoint placement(const QRect& availableGeometry, QSize size);

private:
    Schedule m_schedule;
    QPointer<QWidget> m_panel;
    // Raised by every show and hide: a scheduled hide of an older message does nothing.
    quint64 m_generation = 0;
};
