/*
 * Builds a guide of three pages (welcome, permissions, shortcuts) above a shared footer and
 * follows the permission states while it is open. Page changes go through setPage, which keeps the
 * stack, the dots and the buttons together; on the last page the primary button calls onFinish.
 * The permission states are read at construction and again whenever the application becomes
 * active, and showPermissions carries them to the rows, the heading and the note. Once a button or
 * the relaunch announcement has set a note, it replaces the one derived from the states.
 */
#include "UI/OnboardingView.h"

#include "Capture/PermissionAdvice.h"
#include "Capture/PermissionRow.h"
#include "Shared/HotkeyBinding.h"
#include "Shared/SystemFont.h"
#include "UI/PanelIcons.h"
#include "UI/PanelStyle.h"

#include <QFontDatabase>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

// Becomes the note when screen recording turns granted while the guide is open.
const QString kRelaunchNote = QStringLiteral("屏幕录制已授权。看完这三页会重启应用，让权限生效。");
// Where an installed Larkspan lives and updates itself, and the README's step that puts it there.
const QString kInstallHint = QStringLiteral(
    "当前不在 ~/Applications。把 Larkspan.app 放进 ~/Applications 再从那里打开，之后才能稳定自动更新。"
    "从源码安装：\ncmake --install build-release --prefix ~/Applications/Larkspan.app");

// Three dots, the current page's in the accent colour.
class PageDots : public QWidget {
public:
    // Three dots of 6 and two gaps of 6 make a width of 30; paintEvent puts the dots at 0, 12 and
    // 24.
    explicit PageDots(QWidget* parent) : QWidget(parent) { setFixedSize(3 * 6 + 2 * 6, 6); }
    void setPage(int page) {
        m_page = page;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        const QColor secondary = secondaryColour(palette());
        // The colour's own alpha is scaled, so a secondary colour that is already translucent
        // still gets fainter: an alpha of 0.6 leads to 0.15, not to 0.25.
        const QColor other = PanelStyle::withOpacity(secondary, secondary.alphaF() * 0.25);
        for (int i = 0; i < 3; ++i) {
            painter.setBrush(i == m_page ? PanelStyle::accent(palette()) : other);
            painter.drawEllipse(QRectF(i * 12, 0, 6, 6));
        }
    }

private:
    int m_page = 0;
};

QWidget* divider(QWidget* parent) {
    auto* line = new QWidget(parent);
    line->setFixedHeight(1);
    // HexArgb keeps the alpha of the separator colour; a plain name() would write only red, green
    // and blue and make the line opaque.
    line->setStyleSheet(
        QStringLiteral("background: %1;").arg(separatorColour(line->palette()).name(QColor::HexArgb)));
    return line;
}

// Returns its argument, so it can be put around the call that creates the label.
QLabel* wrapping(QLabel* label) {
    label->setWordWrap(true);
    return label;
}

// A page: a column from the top leading corner, its rest left empty.
QVBoxLayout* pageLayout(QWidget* page) {
    auto* layout = new QVBoxLayout(page);
    // No bottom margin, because the footer under the pages brings its own.
    layout->setContentsMargins(32, 28, 32, 0);
    layout->setSpacing(0);
    layout->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    return layout;
}

QLabel* heading(const QString& text, QWidget* parent) {
    return colouredLabel(text, systemFont(17, QFont::DemiBold), parent->palette().color(QPalette::WindowText),
                         parent);
}

QLabel* subheading(const QString& text, QWidget* parent) {
    return colouredLabel(text, systemFont(12), secondaryColour(parent->palette()), parent);
}

// A symbol in a frame as wide as given and as high as the first line of text beside it.
QLabel* symbol(const QString& name, int side, int frameWidth, const QFont& font, const QColor& colour,
               QWidget* parent) {
    auto* label = new QLabel(parent);
    // With the height of one text line and the pixmap centred in it, a symbol aligned to the top
    // sits level with the first line even when the text beside it wraps.
    label->setFixedSize(frameWidth, QFontMetrics(font).height());
    label->setAlignment(Qt::AlignCenter);
    // Drawn for the device pixel ratio of the parent, so that it stays sharp on a scaled screen.
    label->setPixmap(PanelIcons::pixmap(name, side, colour, parent->devicePixelRatioF()));
    return label;
}

} // namespace

OnboardingView::OnboardingView(QList<std::pair<HotkeyAction, QString>> hotkeys, bool showsInstallHint,
                               bool grantedAtOpen, PermissionSystem permissions, QWidget* parent)
    : QWidget(parent), m_permissions(std::move(permissions)), m_grantedAtOpen(grantedAtOpen) {
    setFixedSize(width, height);
    // Both states are read before the pages are built, since permissionsPage makes its heading and
    // its note from them.
    m_screenGranted = m_permissions.screenRecordingGranted();
    m_accessGranted = m_permissions.accessibilityGranted();

    m_pages = new QStackedWidget(this);
    // The order of these calls fixes the indices that setPage and advance count with: 0 welcome, 1
    // permissions, 2 shortcuts.
    m_pages->addWidget(welcomePage(showsInstallHint));
    m_pages->addWidget(permissionsPage());
    m_pages->addWidget(shortcutsPage(hotkeys));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_pages, 1);
    // footer creates the dots and both buttons, which setPage uses without a null check, so it has
    // to run before the setPage call at the end.
    layout->addWidget(footer());

    // Qt tells the main Return key from Enter on the keypad, so each needs its own shortcut. Both
    // go through click(), which does the same as the mouse and nothing on a disabled button.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        connect(shortcut, &QShortcut::activated, this, [this] {
            if (m_primary)
                m_primary->click();
        });
    }
    // Permissions are granted outside the application, so its return to the front is the moment to
    // read them again. With this view as the context object the connection ends when the view is
    // destroyed.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive)
            applicationDidBecomeActive();
    });
    // The rows were created without a state; this call gives them their first one and sets their
    // buttons.
    showPermissions();
    setPage(0);
}

QString OnboardingView::description(HotkeyAction action) {
    switch (action) {
    case HotkeyAction::history:
        return QStringLiteral("剪贴板历史");
    case HotkeyAction::fullScreen:
        return QStringLiteral("全屏截图");
    case HotkeyAction::region:
        return QStringLiteral("区域截图 · 拖框、点窗口、取色三合一");
    case HotkeyAction::window:
        return QStringLiteral("只截窗口");
    }
    // Reached only with a value outside the enumeration, as each named action returns above.
    return {};
}

QPushButton* OnboardingView::primaryButton() const {
    return m_primary;
}

QPushButton* OnboardingView::backButton() const {
    return m_back;
}

PermissionRow* OnboardingView::screenRow() const {
    return m_screenRow;
}

PermissionRow* OnboardingView::accessRow() const {
    return m_accessRow;
}

QString OnboardingView::noteText() const {
    return m_note.value_or(PermissionAdvice::forStates(m_screenGranted, m_accessGranted));
}

QWidget* OnboardingView::welcomePage(bool showsInstallHint) {
    auto* page = new QWidget(this);
    auto* layout = pageLayout(page);
    const QPalette palette = page->palette();

    auto* icon = new QLabel(page);
    icon->setFixedSize(64, 64);
    icon->setPixmap(PanelIcons::application(64, devicePixelRatioF()));
    auto* titles = new QVBoxLayout;
    titles->setSpacing(3);
    titles->addWidget(colouredLabel(QStringLiteral("Larkspan"), systemFont(20, QFont::DemiBold),
                                    palette.color(QPalette::WindowText), page));
    titles->addWidget(colouredLabel(QStringLiteral("剪贴板历史与截图标注，一个应用两件事。"), systemFont(13),
                                    secondaryColour(palette), page));
    auto* top = new QHBoxLayout;
    top->setSpacing(14);
    top->addWidget(icon, 0, Qt::AlignVCenter);
    top->addLayout(titles);
    top->addStretch();
    layout->addLayout(top);

    // The key texts here stay as written; the shortcuts page shows the current bindings.
    auto* features = new QVBoxLayout;
    features->setSpacing(12);
    features->addWidget(featureLine(QStringLiteral("clock-arrow"), QStringLiteral("⇧⌘V"),
                                    QStringLiteral(" 随时翻回复制过的东西，图片和文字都在。"), page));
    features->addWidget(featureLine(QStringLiteral("viewfinder"), QStringLiteral("⌃⇧2"),
                                    QStringLiteral(" 框选、标注、钉在屏幕上，像从屏幕里抠出来。"), page));
    // Without keys in front, this text also does without the leading space that sets the other two
    // apart from theirs.
    features->addWidget(featureLine(QStringLiteral("lock-shield"), QString(),
                                    QStringLiteral("全部在本机，不上传，不要账号。"), page));
    layout->addSpacing(24);
    layout->addLayout(features);

    if (showsInstallHint) {
        auto* box = new QFrame(page);
        // The name limits the style to this frame. QLabel derives from QFrame, so a rule for
        // QFrame alone would also give the labels inside the box a background and round corners.
        box->setObjectName(QStringLiteral("installHint"));
        box->setStyleSheet(
            QStringLiteral("QFrame#installHint { background: %1; border-radius: 8px; }")
                .arg(PanelStyle::withOpacity(PanelStyle::orange(), 0.1).name(QColor::HexArgb)));
        const QFont font = systemFont(12);
        auto* text = wrapping(colouredLabel(kInstallHint, font, secondaryColour(palette), box));
        text->setObjectName(QStringLiteral("installHintText"));
        auto* row = new QHBoxLayout(box);
        row->setContentsMargins(10, 10, 10, 10);
        row->setSpacing(8);
        // The symbol gets the font of the hint, which makes it as high as the hint's first line.
        row->addWidget(symbol(QStringLiteral("warning-filled"), 12, 12, font, PanelStyle::orange(), box), 0,
                       Qt::AlignTop);
        row->addWidget(text, 1, Qt::AlignTop);
        layout->addSpacing(20);
        layout->addWidget(box);
    }
    layout->addStretch();
    return page;
}

// Keys and text share one label, so they wrap together as a single paragraph; the heavier weight
// of the keys then has to come from HTML.
QWidget* OnboardingView::featureLine(const QString& symbolName, const QString& keys, const QString& text,
                                     QWidget* parent) {
    auto* line = new QWidget(parent);
    const QFont font = systemFont(13);
    QString html;
    if (!keys.isEmpty())
        html = QStringLiteral("<span style=\"font-weight:500\">%1</span>").arg(keys.toHtmlEscaped());
    // Both parts are escaped, so that a < or & in them appears as a character and is not read as
    // markup.
    html += text.toHtmlEscaped();
    auto* label = wrapping(colouredLabel(html, font, palette().color(QPalette::WindowText), line));
    // Set explicitly, because Qt's automatic detection may take a line without a tag, such as one
    // without keys, for plain text and show its escapes literally.
    label->setTextFormat(Qt::RichText);
    auto* layout = new QHBoxLayout(line);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(symbol(symbolName, 15, 18, font, PanelStyle::accent(palette()), line), 0, Qt::AlignTop);
    layout->addWidget(label, 1, Qt::AlignTop);
    return line;
}

QWidget* OnboardingView::permissionsPage() {
    auto* page = new QWidget(this);
    auto* layout = pageLayout(page);
    // The heading follows the states, as the rows do.
    m_permissionsHeading = heading(PermissionAdvice::heading(m_screenGranted, m_accessGranted), page);
    layout->addWidget(m_permissionsHeading);
    layout->addSpacing(4);
    layout->addWidget(subheading(PermissionAdvice::subheading(), page));

    PermissionRow::Metrics metrics;
    metrics.margins = QMargins(16, 15, 16, 15);
    metrics.headingAlignment = Qt::AlignVCenter;
    metrics.textSpacing = 3;
    metrics.spacing = 12;
    metrics.minimumGap = 8;
    metrics.smallButton = true;
    m_screenRow = new PermissionRow(
        QStringLiteral("屏幕录制"), QStringLiteral("必需"), QStringLiteral("截图与取色需要读取屏幕内容"),
        metrics, [this] { requestScreenRecording(); }, page);
    m_accessRow = new PermissionRow(
        QStringLiteral("辅助功能"), QStringLiteral("可选"), QStringLiteral("只影响「选中后直接粘到光标处」"),
        metrics, [this] { requestAccessibility(); }, page);
    layout->addSpacing(18);
    layout->addWidget(PermissionRow::card(m_screenRow, m_accessRow, 0, page));

    // Kept in a member, because setNote and showPermissions write to it later. noteText needs only
    // the two states and the optional note, so it can be called while the page is still being
    // built.
    m_noteLabel = wrapping(colouredLabel(noteText(), systemFont(11), secondaryColour(page->palette()), page));
    layout->addSpacing(12);
    layout->addWidget(m_noteLabel);
    layout->addStretch();
    return page;
}

QWidget* OnboardingView::shortcutsPage(const QList<std::pair<HotkeyAction, QString>>& hotkeys) {
    auto* page = new QWidget(this);
    auto* layout = pageLayout(page);
    layout->addWidget(heading(QStringLiteral("四个热键就够用了"), page));
    layout->addSpacing(4);
    layout->addWidget(subheading(QStringLiteral("下面是当前绑定，随时可以在设置里改。"), page));

    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(12);
    // Built once and shared by the keycaps in the loop. Both colours keep their alpha.
    const QString keycapStyle =
        QStringLiteral("QLabel { background: %1; border: 0.5px solid %2; border-radius: 5px; "
                       "padding: 3px 7px; }")
            .arg(page->palette().color(QPalette::Base).name(QColor::HexArgb),
                 separatorColour(page->palette()).name(QColor::HexArgb));
    auto* list = new QVBoxLayout;
    list->setContentsMargins(4, 8, 4, 0);
    list->setSpacing(0);
    for (qsizetype i = 0; i < hotkeys.size(); ++i) {
        // The line goes before each entry except the first, so four entries get three lines, with
        // none at the top or the bottom, and an empty list gets none.
        if (i > 0)
            list->addWidget(divider(page));
        // The key text arrives ready for display from the caller; only the description is looked
        // up from the action. The list is read once, so a binding changed later does not alter a
        // page already built.
        auto* keycap = new QLabel(hotkeys[i].second, page);
        keycap->setObjectName(QStringLiteral("binding"));
        keycap->setFont(mono);
        keycap->setStyleSheet(keycapStyle);
        auto* row = new QHBoxLayout;
        row->setContentsMargins(0, 11, 0, 11);
        row->setSpacing(14);
        row->addWidget(keycap, 0, Qt::AlignVCenter);
        row->addWidget(colouredLabel(description(hotkeys[i].first), systemFont(13),
                                     page->palette().color(QPalette::WindowText), page),
                       0, Qt::AlignVCenter);
        row->addStretch();
        list->addLayout(row);
    }
    layout->addLayout(list);
    layout->addSpacing(12);
    layout->addWidget(colouredLabel(
        QStringLiteral("截图后：⏎ 完成 · ⎋ 取消 · ") + HotkeyBinding::windowKeyText(QStringLiteral("D")) +
            QStringLiteral(" 钉在屏幕上 · ") + HotkeyBinding::windowKeyText(QStringLiteral("C")) +
            QStringLiteral(" 复制。"),
        systemFont(11), secondaryColour(page->palette()), page));
    layout->addStretch();
    return page;
}

QWidget* OnboardingView::footer() {
    auto* footer = new QWidget(this);
    m_dots = new PageDots(footer);
    m_back = new QPushButton(QStringLiteral("上一步"), footer);
    // In a dialog a push button is auto-default and would answer Return while it has the focus;
    // that key belongs to the primary button here.
    m_back->setAutoDefault(false);
    m_primary = new QPushButton(footer);
    m_primary->setObjectName(QStringLiteral("primary"));
    const QColor accent = PanelStyle::accent(palette());
    // A style sheet with its own background and border replaces the native look, so the pressed
    // state has to be given as well. darker(115) divides the brightness of the accent by 1.15.
    m_primary->setStyleSheet(
        QStringLiteral("QPushButton#primary { background: %1; color: %2; border: none; border-radius: 5px; "
                       "padding: 4px 14px; } QPushButton#primary:pressed { background: %3; }")
            .arg(accent.name(), palette().color(QPalette::HighlightedText).name(),
                 accent.darker(115).name()));
    // setPage hides this button on page 0, so a user can click it only from page 1 on and the
    // index does not fall below 0.
    connect(m_back, &QPushButton::clicked, this, [this] { setPage(m_page - 1); });
    connect(m_primary, &QPushButton::clicked, this, &OnboardingView::advance);
    auto* layout = new QHBoxLayout(footer);
    layout->setContentsMargins(32, 0, 32, 22);
    layout->setSpacing(8);
    layout->addWidget(m_dots, 0, Qt::AlignVCenter);
    layout->addStretch();
    layout->addWidget(m_back);
    layout->addWidget(m_primary);
    return footer;
}

void OnboardingView::setPage(int page) {
    m_page = page;
    // QStackedWidget ignores an index that has no page and would go on showing the old one, hence
    // the bounds.
    m_pages->setCurrentIndex(qBound(0, page, 2));
    // PageDots is local to this source file, so the member has a more general type. The cast holds
    // because footer puts nothing but a PageDots there.
    static_cast<PageDots*>(m_dots.data())->setPage(page);
    m_back->setVisible(page >= 1);
    m_primary->setText(page == 0   ? QStringLiteral("开始使用")
                       : page == 1 ? QStringLiteral("下一步")
                                   : QStringLiteral("完成"));
}

void OnboardingView::advance() {
    // Pages 0 and 1 move on by one. On page 2 the guide is through, and what follows, such as
    // closing the window, is up to whoever set onFinish.
    if (m_page < 2) {
        setPage(m_page + 1);
        return;
    }
    if (onFinish)
        onFinish();
}

void OnboardingView::setNote(const QString& note) {
    // From now on m_note has a value, which keeps showPermissions from writing the text derived
    // from the states over it. Nothing here empties it again.
    m_note = note;
    if (m_noteLabel)
        m_noteLabel->setText(note);
}

void OnboardingView::requestScreenRecording() {
    // There is nothing to open on Linux: the note says so, never that something opened.
    setNote(PermissionAdvice::afterRequest(m_screenGranted, m_accessGranted));
    m_permissions.openScreenRecordingSettings();
}

// The note is worded from the states as last read. A grant that follows the request is noticed
// only in applicationDidBecomeActive, which reads them anew.
void OnboardingView::requestAccessibility() {
    setNote(PermissionAdvice::afterRequest(m_screenGranted, m_accessGranted));
    m_permissions.openAccessibilitySettings();
}

void OnboardingView::showPermissions() {
    const auto show = [](PermissionRow* row, bool granted) {
        if (!row)
            return;
        row->setGranted(granted);
        // A granted permission leaves nothing to ask for. The button comes back when a later
        // reading finds the permission withdrawn.
        row->button()->setEnabled(!granted);
    };
    show(m_screenRow, m_screenGranted);
    show(m_accessRow, m_accessGranted);
    if (m_permissionsHeading)
        m_permissionsHeading->setText(PermissionAdvice::heading(m_screenGranted, m_accessGranted));
    // Until a button sets a note, the line follows the states.
    if (m_noteLabel && !m_note)
        m_noteLabel->setText(noteText());
}

void OnboardingView::applicationDidBecomeActive() {
    const bool screen = m_permissions.screenRecordingGranted();
    // Needs the old value, so it is worked out before m_screenGranted is overwritten. From false
    // to true it holds; from true to true or back to false it does not.
    const bool turnedGranted = screen && !m_screenGranted;
    m_screenGranted = screen;
    // Accessibility is only taken over for display; a change of it never leads to the relaunch
    // announcement.
    m_accessGranted = m_permissions.accessibilityGranted();
    // Runs for every activation, also when nothing has changed, and before the relaunch note,
    // which thus has the last word on the note line.
    showPermissions();
    // Only a grant during the guide needs the relaunch for the permission to take effect.
    if (turnedGranted && !m_grantedAtOpen && !m_announcedRelaunch) {
        // Never reset, so a permission that is withdrawn and granted again during the guide is not
        // announced twice. It is set before the callback runs, so an activation that arrives
        // during the callback finds it set already.
        m_announcedRelaunch = true;
        setNote(kRelaunchNote);
        if (onNeedsRelaunch)
            onNeedsRelaunch();
    }
}
