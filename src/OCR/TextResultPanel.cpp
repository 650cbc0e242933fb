/*
 * Shows a recognition in a window that is built anew each time. show() closes the open window,
 * notes which application is in front, builds and reveals the new window and returns its ticket;
 * update() with that ticket fills in the status line and the text later. The window goes either
 * through close(), from the button or Escape, or through its own close event and
 * windowWillClose(); both clear the weak widget pointers first and delete the window later. After
 * that, restoreFocus() activates the noted application.
 */
#include "OCR/TextResultPanel.h"

#include "OCR/TextPasteboard.h"
#include "Platform/WindowSystem.h"
#include "Shared/Graphemes.h"
#include "Shared/ScreenChoice.h"
#include "Shared/WindowReveal.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>

namespace {

const QString kLoadingTitle = QStringLiteral("正在识别文字…");

// Starts from the application font, so the family stays that of the rest of the interface.
QFont systemFont(int pixelSize, QFont::Weight weight = QFont::Normal) {
    QFont font = QGuiApplication::font();
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

// The image scaled proportionally to fit, centred, on the under-page background.
class PreviewView : public QWidget {
public:
    explicit PreviewView(QImage image) : m_image(std::move(image)) {
        // Qt no longer erases the background before a paint, so paintEvent() has to fill the whole
        // widget itself.
        setAttribute(Qt::WA_OpaquePaintEvent);
        setMinimumHeight(1);
    }

    const QImage& image() const { return m_image; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), palette().color(QPalette::Mid));
        const QRect frame = rect().adjusted(4, 4, -4, -4);
        if (m_image.isNull() || frame.isEmpty())
            return;
        // Only the proportions are worked out here: in a frame 332 wide and high enough, a 1920 x
        // 1080 image gets 332 x 186.
        QSize size = m_image.size();
        size.scale(frame.size(), Qt::KeepAspectRatio);
        QRect target(QPoint(0, 0), size);
        target.moveCenter(frame.center());
        // Scaled once per size, not on every paint: the image may be a whole screen or more.
        const QSize pixels = (QSizeF(target.size()) * devicePixelRatioF()).toSize();
        // The size alone tells whether the copy is current, since the image never changes. It is
        // in device pixels: a 332 x 186 target at ratio 2 needs 664 x 372, which the painter maps
        // back onto the target.
        if (m_scaled.size() != pixels)
            m_scaled = m_image.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        painter.drawImage(target, m_scaled);
        painter.setPen(palette().color(QPalette::Dark));
        // A one-pixel outline is drawn one pixel beyond the rectangle's width and height, hence
        // the -1.
        painter.drawRect(target.adjusted(0, 0, -1, -1));
    }

private:
    QImage m_image;
    QImage m_scaled;
};

// The window; reports its own close so the panel can restore the focus.
class ResultWindow : public QWidget {
public:
    std::function<void()> onClose;

protected:
    // Accepting only hides the window, as show() turns delete-on-close off; the deletion is up to
    // onClose. close() hides the window without this event, so onClose does not run a second time.
    void closeEvent(QCloseEvent* event) override {
        event->accept();
        if (onClose)
            onClose();
    }
};

// The recognised text, selectable but not editable.
QPlainTextEdit* makeTextView(const QString& text) {
    auto* textView = new QPlainTextEdit;
    textView->setReadOnly(true);
    textView->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    textView->setFont(systemFont(13));
    textView->document()->setDocumentMargin(8);
    textView->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    textView->setFrameShape(QFrame::StyledPanel);
    textView->setPlainText(text);
    return textView;
}

// Left: the heading over the screenshot.
QVBoxLayout* sourceColumn(QWidget* preview) {
    auto* heading = new QLabel(QStringLiteral("原截图"));
    heading->setFont(systemFont(12, QFont::Medium));
    heading->setForegroundRole(QPalette::PlaceholderText);
    auto* left = new QVBoxLayout;
    // The outer layout has no bottom margin, so each column sets its own: 16 here, 12 beside the
    // buttons.
    left->setContentsMargins(0, 0, 0, 16);
    left->setSpacing(8);
    left->addWidget(heading);
    left->addWidget(preview, 1);
    return left;
}

// Right: the status line, the text, and the buttons at the trailing edge.
QVBoxLayout* textColumn(QWidget* status, QWidget* textView, QWidget* copyButton, QWidget* closeButton) {
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    buttons->addWidget(copyButton);
    buttons->addWidget(closeButton);
    auto* right = new QVBoxLayout;
    right->setContentsMargins(0, 0, 0, 12);
    right->setSpacing(0);
    right->addWidget(status);
    right->addSpacing(8);
    // The text view takes all the spare height; the status line and the buttons keep theirs.
    right->addWidget(textView, 1);
    right->addSpacing(10);
    right->addLayout(buttons);
    return right;
}

} // namespace

TextResultPanel& TextResultPanel::shared() {
    // Never deleted, so no widget is destroyed by a static destructor after the application object
    // has gone.
    static TextResultPanel* panel = new TextResultPanel;
    return *panel;
}

TextResultPanel::TextResultPanel() = default;

TextResultPanel::~TextResultPanel() {
    delete m_panel.data();
}

TextResultPanel::Ticket TextResultPanel::showLoading(const QImage& image) {
    // The empty text keeps the copy button disabled until update() brings some.
    return show(kLoadingTitle, QString(), image);
}

TextResultPanel::Ticket TextResultPanel::show(const QString& title, const QString& text,
                                              const QImage& image) {
    // The focus is not given back here, because the new window is about to take it. The front
    // application has to be read before that window is activated, or it would be Larkspan itself.
    close(false);
    m_previousApp = ForegroundTracker::shared().frontmostApplication();

    auto* window = new ResultWindow;
    // The panel deletes the window itself, with deleteLater(), once its pointers are cleared.
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    // Above full-screen windows, like a panel at the screen-saver level and one above it.
    window->setWindowFlags(Qt::Window | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint |
                           Qt::WindowCloseButtonHint | Qt::WindowMinMaxButtonsHint);
    window->setWindowTitle(QStringLiteral("识别文字"));
    window->resize(900, 540);
    window->setMinimumSize(760, 420);

    auto* preview = new PreviewView(image);
    preview->setFixedWidth(340);
    auto* status = new QLabel(title);
    // It quotes the recognised text.
    status->setTextFormat(Qt::PlainText);
    status->setFont(systemFont(12));
    status->setForegroundRole(QPalette::PlaceholderText);
    auto* textView = makeTextView(text);
    auto* copyButton = new QPushButton(QStringLiteral("复制全文"));
    copyButton->setEnabled(!text.isEmpty());
    copyButton->setAutoDefault(false);
    auto* closeButton = new QPushButton(QStringLiteral("关闭"));
    closeButton->setAutoDefault(false);
    connect(copyButton, &QPushButton::clicked, this, &TextResultPanel::copyTapped);
    connect(closeButton, &QPushButton::clicked, this, &TextResultPanel::closeTapped);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), window);
    // Escape works wherever the focus is within the window, the text view included.
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, &TextResultPanel::closeTapped);

    auto* content = new QHBoxLayout(window);
    content->setContentsMargins(16, 12, 16, 0);
    content->setSpacing(16);
    content->addLayout(sourceColumn(preview));
    content->addLayout(textColumn(status, textView, copyButton, closeButton), 1);

    // Needs the final size from resize() above, and comes before show() so that the window does
    // not jump.
    place(window);
    m_panel = window;
    m_textView = textView;
    m_previewView = preview;
    m_statusLabel = status;
    m_copyButton = copyButton;
    // The comparison keeps a replaced window that still awaits its deletion from clearing the
    // fields of its successor.
    window->onClose = [this, window] {
        if (m_panel == window)
            windowWillClose();
    };

    // Transparent before it is first shown, so it does not flash up ahead of the fade.
    window->setWindowOpacity(0.0);
    // Joins all workspaces, so switching workspace never leaves it behind.
    window->winId();
    // windowHandle() is null until winId() has created the native window.
    WindowSystem::shared().keepOnAllSpaces(window->windowHandle());
    window->show();
    window->raise();
    window->activateWindow();
    WindowReveal::fadeIn(window, 0.12);
    textView->setFocus();
    // Counted up first, so the first ticket is 1 and 0 never names a window.
    return ++m_ticket;
}

void TextResultPanel::update(const QString& title, const QString& text) {
    if (!m_panel)
        return;
    m_statusLabel->setText(title);
    m_textView->setPlainText(text);
    m_copyButton->setEnabled(!text.isEmpty());
    // A long result is shown from its beginning.
    if (!text.isEmpty()) {
        m_textView->moveCursor(QTextCursor::Start);
        m_textView->verticalScrollBar()->setValue(0);
    }
}

void TextResultPanel::update(Ticket ticket, const QString& title, const QString& text) {
    // A result for a window that a newer recognition replaced would show one image with
    // another image's text.
    if (ticket != m_ticket)
        return;
    // Closing does not change the ticket, so it may still match with no window open; the other
    // update() then returns at the null panel.
    update(title, text);
}

void TextResultPanel::close(bool restoringFocus) {
    if (QWidget* window = m_panel) {
        clearFields();
        window->hide();
        // Deleted later because the call may come from a button inside this window, which is still
        // emitting its signal.
        window->deleteLater();
    }
    if (restoringFocus)
        restoreFocus();
}

void TextResultPanel::copyTapped() {
    if (!m_textView)
        return;
    // Takes the whole text, whatever part of it is selected.
    const QString text = m_textView->toPlainText();
    if (text.isEmpty())
        return;
    TextPasteboard::write(text);
    m_statusLabel->setText(copiedTitle(text));
}

void TextResultPanel::closeTapped() {
    close(true);
}

void TextResultPanel::windowWillClose() {
    if (QWidget* window = m_panel) {
        clearFields();
        // The window is still inside its own closeEvent() here, so it must outlive this call.
        window->deleteLater();
    }
    restoreFocus();
}

void TextResultPanel::clearFields() {
    // Cleared by hand because the widgets live on until the event loop deletes them: isOpen()
    // turns false and late updates are ignored at once.
    m_panel = nullptr;
    m_textView = nullptr;
    m_previewView = nullptr;
    m_statusLabel = nullptr;
    m_copyButton = nullptr;
}

QString TextResultPanel::statusText() const {
    return m_statusLabel ? m_statusLabel->text() : QString();
}

QString TextResultPanel::text() const {
    return m_textView ? m_textView->toPlainText() : QString();
}

bool TextResultPanel::isCopyEnabled() const {
    return m_copyButton && m_copyButton->isEnabled();
}

QString TextResultPanel::copiedTitle(const QString& text) {
    return QStringLiteral("已复制 ") + QString::number(characterCount(text)) + QStringLiteral(" 个字符");
}

int TextResultPanel::characterCount(const QString& text) {
    // QString::size() would count UTF-16 units, two for many an emoji.
    return Graphemes::count(text);
}

void TextResultPanel::place(QWidget* window) {
    QScreen* screen = ScreenChoice::screenUnderPointer();
    if (!screen)
        return;
    // Leaves out docks and panels. On an area of 1920 x 1040 at the origin, a 900 x 540 window
    // goes to (510, 250).
    const QRect visible = screen->availableGeometry();
    const QSize size = window->size();
    window->move(visible.x() + (visible.width() - size.width()) / 2,
                 visible.y() + (visible.height() - size.height()) / 2);
}

void TextResultPanel::restoreFocus() {
    // Taken out as it is read, so a second close does not activate the application again.
    const std::optional<RunningApplication> previous = std::exchange(m_previousApp, std::nullopt);
    if (!previous || previous->isTerminated())
        return;
    ForegroundTracker& tracker = ForegroundTracker::shared();
    // When Larkspan itself was in front, there is no other application to go back to.
    if (tracker.isOwn(previous->bundleIdentifier))
        return;
    tracker.activate(previous->pid);
}
