/*
 * Lays out one permission as texts, state pill and button, and can join two such rows on a card.
 * The constructor applies Metrics once and ends with setGranted(false), so a row reads as not
 * granted until its owner reports the real state. After that setGranted() restyles only the pill
 * and leaves the button as it is.
 */
#include "Capture/PermissionRow.h"

#include "Shared/SystemFont.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

const QColor kGreen(0x34, 0xC7, 0x59);
const QColor kRed(0xFF, 0x3B, 0x30);

} // namespace

PermissionRow::PermissionRow(const QString& title, const QString& tag, const QString& detail,
                             const Metrics& metrics, const std::function<void()>& action, QWidget* parent)
    : QWidget(parent) {
    if (metrics.height > 0)
        setFixedHeight(metrics.height);
    const QPalette palette = this->palette();
    // The colour hangs on the tag's exact text, so rewording the tag at a caller silently loses
    // the red.
    const QColor tagColour = tag == u"必需" ? kRed : secondaryColour(palette);
    auto* titleLabel =
        colouredLabel(title, systemFont(13, QFont::Medium), palette.color(QPalette::WindowText), this);
    auto* tagLabel = colouredLabel(tag, systemFont(11), tagColour, this);
    auto* detailLabel = colouredLabel(detail, systemFont(11), secondaryColour(palette), this);

    m_pill = new QLabel(QStringLiteral("未授权"), this);
    m_pill->setFont(systemFont(11));
    m_pill->setAlignment(Qt::AlignCenter);
    QSize pillSize = metrics.pillSize;
    if (pillSize.isEmpty()) {
        // Both state texts are three characters wide.
        const QFontMetrics fm(m_pill->font());
        // A text 33 wide in a font 16 high gives a pill of 51 × 22.
        pillSize = QSize(fm.horizontalAdvance(QStringLiteral("未授权")) + 18, fm.height() + 6);
    }
    m_pill->setFixedSize(pillSize);
    // Half the height makes the ends round: 22 high gives 11. The radius is stored because
    // setGranted() writes the whole style sheet anew each time.
    m_pillRadius = metrics.pillRadius < 0 ? pillSize.height() / 2 : metrics.pillRadius;

    m_button = new QPushButton(QStringLiteral("去授权"), this);
    if (metrics.smallButton) {
        m_button->setFont(systemFont(11));
        m_button->setAttribute(Qt::WA_MacSmallSize);
    }
    connect(m_button, &QPushButton::clicked, this, action);

    auto* heading = new QHBoxLayout;
    heading->setSpacing(6);
    heading->addWidget(titleLabel, 0, metrics.headingAlignment);
    heading->addWidget(tagLabel, 0, metrics.headingAlignment);
    heading->addStretch();
    auto* texts = new QVBoxLayout;
    texts->setSpacing(metrics.textSpacing);
    if (metrics.textsTop >= 0)
        texts->setContentsMargins(0, metrics.textsTop, 0, 0);
    texts->addLayout(heading);
    texts->addWidget(detailLabel);
    // The stretch takes the spare height below the texts, so they keep their inset from the top in
    // a row of fixed height.
    if (metrics.textsTop >= 0)
        texts->addStretch();

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(metrics.margins);
    layout->setSpacing(metrics.spacing);
    // The spare width goes either to a spacer after the texts or to the texts themselves; both
    // ways the pill and button end up at the right.
    if (metrics.minimumGap >= 0) {
        layout->addLayout(texts);
        layout->addSpacerItem(
            new QSpacerItem(metrics.minimumGap, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    } else {
        layout->addLayout(texts, 1);
    }
    layout->addWidget(m_pill, 0, Qt::AlignVCenter);
    layout->addWidget(m_button, 0, Qt::AlignVCenter);
    setGranted(false);
}

void PermissionRow::setGranted(bool granted) {
    if (!m_pill)
        return;
    m_pill->setText(granted ? QStringLiteral("已授权") : QStringLiteral("未授权"));
    const QColor colour = granted ? kGreen : secondaryColour(m_pill->palette());
    QColor background = colour;
    background.setAlphaF(granted ? 0.12 : 0.1);
    // HexArgb keeps the background's alpha; the default colour name would drop it and paint the
    // pill solid.
    m_pill->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: %3px; }")
                              .arg(colour.name(QColor::HexArgb), background.name(QColor::HexArgb))
                              .arg(m_pillRadius));
}

QFrame* PermissionRow::card(QWidget* first, QWidget* second, int dividerInset, QWidget* parent) {
    auto* card = new QFrame(parent);
    // The style sheet selects the card by this name. A plain QFrame selector would also match the
    // labels inside, as QLabel derives from QFrame, and outline them too.
    card->setObjectName(QStringLiteral("permissionCard"));
    const QString border = separatorColour(card->palette()).name(QColor::HexArgb);
    card->setStyleSheet(
        QStringLiteral("QFrame#permissionCard { border: 0.5px solid %1; border-radius: 10px; }").arg(border));
    auto* divider = new QWidget(card);
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background: %1;").arg(border));
    // The card becomes the rows' parent, and so their owner, whatever parent they were made with.
    first->setParent(card);
    second->setParent(card);
    // The divider has a layout of its own, so the inset narrows it alone and the rows keep the
    // full width.
    auto* dividerRow = new QHBoxLayout;
    dividerRow->setContentsMargins(dividerInset, 0, dividerInset, 0);
    dividerRow->addWidget(divider);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(first);
    layout->addLayout(dividerRow);
    layout->addWidget(second);
    return card;
}
