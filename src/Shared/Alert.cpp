#include "Shared/Alert.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTextOption>
#include <QTimer>
#include <QVBoxLayout>

#include <QtMath>

namespace {

QStyle::StandardPixmap iconOf(Alert::Style style) {
    switch (style) {
    case Alert::Style::warning:
        return QStyle::SP_MessageBoxWarning;
    case Alert::Style::critical:
        return QStyle::SP_MessageBoxCritical;
    case Alert::Style::informational:
        break;
    }
    return QStyle::SP_MessageBoxInformation;
}

// The height the editor's text takes at the given width, its blocks laid out as the editor lays
// them out (its font, its text option, line by line with the leading). Counted until it passes
// limit: a long text scrolls anyway.
int laidOutHeight(const QPlainTextEdit* editor, int width, int limit) {
    const QTextDocument* document = editor->document();
    // A pixel less, as for the cursor: never narrower than the editor's own lines.
    const qreal available = width - 2 * document->documentMargin() - 1;
    qreal height = 2 * document->documentMargin();
    for (QTextBlock block = document->begin(); block.isValid() && height <= limit; block = block.next()) {
        QTextLayout layout(block.text(), editor->font());
        layout.setTextOption(document->defaultTextOption());
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLeadingIncluded(true);
            line.setLineWidth(available);
            height += line.height();
            if (line.leading() < 0)
                height += qCeil(line.leading());
        }
        layout.endLayout();
    }
    return qCeil(height);
}

} // namespace

Alert::Alert(Style style, const QString& title, const QString& message, const QStringList& buttons,
             QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("Larkspan"));
    setWindowFlag(Qt::WindowStaysOnTopHint);
    setModal(true);

    auto* icon = new QLabel(this);
    const int side = this->style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    icon->setPixmap(this->style()->standardIcon(iconOf(style), nullptr, this).pixmap(side, side));
    icon->setAlignment(Qt::AlignTop);

    // A title of any length stays within two text widths.
    m_title = new QLabel(this);
    m_title->setTextFormat(Qt::PlainText);
    m_title->setWordWrap(true);
    m_title->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont bold = m_title->font();
    bold.setBold(true);
    m_title->setFont(bold);
    m_title->setText(QFontMetrics(bold).elidedText(title, Qt::ElideRight, 2 * messageWidth));
    m_title->setMinimumWidth(messageWidth);

    m_message = new QPlainTextEdit(this);
    m_message->setReadOnly(true);
    m_message->setPlainText(message.size() > maxMessageCharacters
                                ? message.left(maxMessageCharacters) + QStringLiteral("\n…")
                                : message);
    m_message->setFrameShape(QFrame::NoFrame);
    m_message->setFocusPolicy(Qt::NoFocus);
    m_message->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    m_message->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_message->viewport()->setAutoFillBackground(false);
    m_message->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
    m_message->document()->setDocumentMargin(0);
    // Measured with the editor's own layout at the width its text will have. The scroll bar is
    // decided here, once: one that came and went with the width it takes would have the layout
    // wrap the text again and again, for ever.
    m_message->ensurePolished();
    m_message->setFixedWidth(messageWidth);
    const int frame = m_message->height() - m_message->contentsRect().height();
    // The editor counts a line as shown only with a pixel to spare below it.
    const int needed =
        laidOutHeight(m_message, m_message->contentsRect().width(), maxMessageHeight) + frame + 1;
    const bool fits = needed <= maxMessageHeight;
    m_message->setVerticalScrollBarPolicy(fits ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAlwaysOn);
    m_message->setFixedHeight(fits ? needed : maxMessageHeight);
    m_message->setVisible(!message.isEmpty());

    auto* row = new QHBoxLayout;
    row->addStretch();
    for (int i = 0; i < buttons.size(); ++i) {
        auto* button = new QPushButton(buttons[i], this);
        connect(button, &QPushButton::clicked, this, [this, i] {
            m_answer = i;
            accept();
        });
        m_buttons.append(button);
    }
    // The default button stands last in the row, where the eye ends.
    for (auto it = m_buttons.crbegin(); it != m_buttons.crend(); ++it)
        row->addWidget(*it);
    if (!m_buttons.isEmpty()) {
        m_buttons.first()->setDefault(true);
        m_buttons.first()->setFocus();
    }

    auto* texts = new QVBoxLayout;
    texts->setSpacing(8);
    texts->addWidget(m_title);
    texts->addWidget(m_message);
    auto* body = new QHBoxLayout;
    body->setSpacing(16);
    body->addWidget(icon, 0, Qt::AlignTop);
    body->addLayout(texts, 1);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 16);
    layout->setSpacing(16);
    layout->addLayout(body);
    layout->addLayout(row);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    // Escape and the close box answer as the last button does ("稍后", "好", "取消").
    connect(this, &QDialog::rejected, this, [this] {
        if (m_answer < 0 && !m_buttons.isEmpty())
            m_answer = static_cast<int>(m_buttons.size()) - 1;
    });
}

Alert* Alert::showNotice(const QString& title, const QString& reason) {
    auto* alert = new Alert(Style::warning, title, reason, {QStringLiteral("好")});
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setModal(false);
    alert->show();
    alert->raise();
    alert->activateWindow();
    return alert;
}

int Alert::run() {
    m_answer = -1;
    QTimer::singleShot(0, this, [this] {
        raise();
        activateWindow();
    });
    // A quit ends the modal loop without any answer, and the alert does not hold the quit up.
    exec();
    return m_answer;
}
