/*
 * Shows the excluded applications as rows whose remove link is painted, not a widget. The model
 * holds the rows, and the delegate's layout() is the single source of geometry, used both to paint
 * the link and to test whether the mouse is on it. The view turns a click or a key into a call of
 * onRemove with the row's identifier. It does not drop the row itself: the list changes only when
 * setRows() is called, which also refits the height and restores the current row.
 */
#include "UI/ExcludedApplicationList.h"

#include "UI/PanelStyle.h"

#include <QFontDatabase>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>
#include <utility>

namespace {
constexpr int kGap = 8;         // between the name, the identifier and "移除"
constexpr int kRowPadding = 14; // a row is as tall as the flat button it once held
constexpr int kRemovePadding = 16;
} // namespace

// A valid parent means a row was asked for its children; a flat list has none.
int ExcludedApplicationModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant ExcludedApplicationModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const auto& row = m_rows[index.row()];
    switch (role) {
    case Qt::DisplayRole:
        return row.name;
    case idRole:
        return row.id;
    default:
        return {};
    }
}

// The reset makes the view forget its current index, which is why the list's setRows() reads it
// beforehand.
void ExcludedApplicationModel::setRows(QList<SettingsController::AppCandidate> rows) {
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

ExcludedApplicationDelegate::ExcludedApplicationDelegate(QObject* parent)
    : QStyledItemDelegate(parent), m_idFont(QFontDatabase::systemFont(QFontDatabase::FixedFont)) {
    // Pixel sizes are whole numbers, so 10.5 becomes 11.
    m_idFont.setPixelSize(qRound(10.5));
}

QString ExcludedApplicationDelegate::removeText() {
    return QStringLiteral("移除");
}

// Depends on the font alone and not on the row's texts; the uniform item sizes and fitHeight()
// rely on that.
int ExcludedApplicationDelegate::rowHeight(const QFont& font) const {
    return QFontMetrics(font).height() + kRowPadding;
}

ExcludedApplicationDelegate::Layout ExcludedApplicationDelegate::layout(const QRect& row, const QFont& font,
                                                                        const QString& name,
                                                                        const QString& id) const {
    const QFontMetrics nameMetrics(font);
    const int removeWidth = nameMetrics.horizontalAdvance(removeText()) + kRemovePadding;
    Layout parts;
    // QRect::right() is the last pixel inside, hence the + 1. In a row covering 0 to 299 with a
    // link 40 wide, the link starts at 299 - 40 + 1 = 260 and ends flush at 299.
    parts.remove = QRect(row.right() - removeWidth + 1, row.top(), removeWidth, row.height());
    // What the name and the identifier share; each gets its full width when both fit, else the
    // name keeps at least half. Widths are rounded up: eliding compares the exact width, and a
    // text a fraction of a pixel wider than its rounded advance would lose its last letters.
    const auto advance = [](const QFont& f, const QString& text) {
        return int(std::ceil(QFontMetricsF(f).horizontalAdvance(text)));
    };
    // One gap follows the name and one the identifier. A row too narrow for the link and the gaps
    // leaves 0, not a negative width.
    const int available = std::max(0, row.width() - removeWidth - 2 * kGap);
    const int nameWidth = advance(font, name);
    const int idWidth = advance(m_idFont, id);
    // With 200 available, a name of 150 and an identifier of 120 get 100 each. If the identifier
    // needs only 60, the name gets max(100, 140) = 140. A name of 80 beside an identifier of 180
    // keeps its 80 and leaves 120.
    int nameShare = nameWidth;
    if (nameWidth + idWidth > available)
        nameShare = std::min(nameWidth, std::max(available / 2, available - idWidth));
    const int idShare = std::clamp(available - nameShare, 0, idWidth);
    parts.name = QRect(row.left(), row.top(), nameShare, row.height());
    parts.id = QRect(parts.name.right() + 1 + kGap, row.top(), idShare, row.height());
    return parts;
}

QSize ExcludedApplicationDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    return {option.rect.width(), rowHeight(option.font)};
}

void ExcludedApplicationDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                        const QModelIndex& index) const {
    const QString name = index.data(Qt::DisplayRole).toString();
    const QString id = index.data(ExcludedApplicationModel::idRole).toString();
    const Layout parts = layout(option.rect, option.font, name, id);
    // Single line and plain: outside text never becomes markup, tabs or line breaks.
    const int flags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine;
    // The view uses the same painter for the other rows, so font and pen are put back at the end.
    painter->save();
    painter->setFont(option.font);
    painter->setPen(option.palette.color(QPalette::WindowText));
    painter->drawText(
        parts.name, flags,
        QFontMetrics(option.font).elidedText(name, Qt::ElideRight, parts.name.width(), Qt::TextSingleLine));
    painter->setFont(m_idFont);
    painter->setPen(PanelStyle::tertiary(option.palette));
    painter->drawText(
        parts.id, flags,
        QFontMetrics(m_idFont).elidedText(id, Qt::ElideRight, parts.id.width(), Qt::TextSingleLine));
    QFont link = option.font;
    // The current row of a focused list shows where Delete acts.
    link.setUnderline(option.state.testFlag(QStyle::State_HasFocus));
    painter->setFont(link);
    painter->setPen(PanelStyle::accent(option.palette));
    painter->drawText(parts.remove, Qt::AlignCenter | Qt::TextSingleLine, removeText());
    painter->restore();
}

ExcludedApplicationList::ExcludedApplicationList(QWidget* parent)
    : QListView(parent), m_model(new ExcludedApplicationModel(this)),
      m_delegate(new ExcludedApplicationDelegate(this)) {
    setModel(m_model);
    setItemDelegate(m_delegate);
    // Lets the view measure one row and assume the rest are alike.
    setUniformItemSizes(true);
    // Nothing is ever selected, but the current index still moves with the keyboard, and Delete
    // works on that.
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Without tracking, move events arrive only while a button is held, and the cursor could not
    // change over the link.
    setMouseTracking(true);
    fitHeight();
}

void ExcludedApplicationList::setRows(QList<SettingsController::AppCandidate> rows) {
    // Read before the reset clears it. If the last of five rows, row 4, was removed, min(4, 3)
    // makes row 3 current; an emptied list gets no current row.
    const int current = currentIndex().row();
    m_model->setRows(std::move(rows));
    fitHeight();
    // After a removal by keyboard the next row becomes current.
    if (current >= 0 && m_model->rowCount() > 0)
        setCurrentIndex(m_model->index(std::min(current, m_model->rowCount() - 1)));
}

// The texts can be left empty because the link's place depends only on the row's rectangle and the
// font.
QRect ExcludedApplicationList::removeRect(int row) const {
    const QModelIndex index = m_model->index(row);
    if (!index.isValid())
        return {};
    const QRect rect = visualRect(index);
    return m_delegate->layout(rect, font(), {}, {}).remove;
}

// Gives -1 for a position outside the rows and for one inside a row but off its link.
int ExcludedApplicationList::rowAtRemove(const QPoint& position) const {
    const QModelIndex index = indexAt(position);
    return index.isValid() && removeRect(index.row()).contains(position) ? index.row() : -1;
}

// With a font 16 px high a row takes 16 + 14 = 30 px, so three rows make 90, plus the frame, if
// there is one. Has to run whenever the row count or the font changes.
void ExcludedApplicationList::fitHeight() {
    setFixedHeight(m_model->rowCount() * m_delegate->rowHeight(font()) + 2 * frameWidth());
}

// A press off the link, or with another button, overwrites the remembered row with -1.
void ExcludedApplicationList::mousePressEvent(QMouseEvent* event) {
    m_pressedRemove = event->button() == Qt::LeftButton ? rowAtRemove(event->position().toPoint()) : -1;
    QListView::mousePressEvent(event);
}

void ExcludedApplicationList::mouseMoveEvent(QMouseEvent* event) {
    if (rowAtRemove(event->position().toPoint()) >= 0)
        viewport()->setCursor(Qt::PointingHandCursor);
    else
        viewport()->unsetCursor();
    QListView::mouseMoveEvent(event);
}

void ExcludedApplicationList::mouseReleaseEvent(QMouseEvent* event) {
    // The base class finishes with the event before the callback runs, since the callback may lead
    // to a model reset.
    QListView::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton)
        return;
    const int row = rowAtRemove(event->position().toPoint());
    // Pressing on row 2 and releasing on row 3 compares 3 with 2 and removes nothing. The exchange
    // uses the press up, so that it cannot count for a later release.
    const bool clicked = row >= 0 && row == std::exchange(m_pressedRemove, -1);
    if (clicked && onRemove)
        onRemove(m_model->rows().at(row).id);
}

// Only the bare keys remove; with a modifier they go to the base class. A bare key on a current
// row is consumed even when onRemove is not set.
void ExcludedApplicationList::keyPressEvent(QKeyEvent* event) {
    const QModelIndex current = currentIndex();
    if ((event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace) && current.isValid() &&
        event->modifiers() == Qt::NoModifier) {
        if (onRemove)
            onRemove(m_model->rows().at(current.row()).id);
        event->accept();
        return;
    }
    QListView::keyPressEvent(event);
}

// No move event follows once the pointer is outside, so the hand cursor has to be reset here.
void ExcludedApplicationList::leaveEvent(QEvent* event) {
    viewport()->unsetCursor();
    QListView::leaveEvent(event);
}

void ExcludedApplicationList::changeEvent(QEvent* event) {
    QListView::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        fitHeight();
}
