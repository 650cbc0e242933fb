/*
 * Shows the clipboard entries as a scrolling list on top of HistoryViewModel, which holds the
 * entries and the selection. The list model adapts it for Qt and caches texts and thumbnails, the
 * delegate measures and paints rows from that, and the view handles scrolling and the mouse. After
 * the entries change, reload() must run, because the adapter takes its row count only in reset().
 * When just the selection moves, showSelection() repaints the two rows concerned and scrolls.
 * Clicks and context menus are passed on as row numbers through callbacks; the list does not
 * change the selection itself.
 */
#include "UI/HistoryList.h"

#include "UI/ClipTimeText.h"
#include "UI/HistoryPresentation.h"
#include "UI/HistoryViewModel.h"
#include "UI/PanelIcons.h"
#include "UI/PanelStyle.h"

#include <QContextMenuEvent>
#include <QImageReader>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QScrollBar>
#include <QTextLayout>

namespace {

constexpr int kPicture = 34;
constexpr int kPadX = 8;
constexpr int kPadY = 6;
constexpr int kGap = 10;
constexpr int kPinSide = 9;
// The list never shows more rows than the view model holds; thumbnails beyond those would only
// take memory.
constexpr int kThumbnailCacheSize = HistoryViewModel::limit;

QFont previewFont() {
    return PanelStyle::font(12.5);
}
QFont metaFont() {
    return PanelStyle::font(10.5);
}
QFont headerFont() {
    return PanelStyle::font(10, QFont::Medium);
}

// 4 px above the title and 1 below. paint() takes the same 5 px off again to place the title, so
// the two must change together.
int headerBlockHeight() {
    return 4 + QFontMetrics(headerFont()).height() + 1;
}

} // namespace

// ---- rows

HistoryListModel::HistoryListModel(HistoryViewModel& model, QObject* parent)
    : QAbstractListModel(parent), m_model(model), m_thumbnails(kThumbnailCacheSize) {}

int HistoryListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant HistoryListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
        return item(index.row()).preview;
    return {};
}

// One moment is taken for the whole list, so the times of all rows are worked out against the same
// clock. The slots start empty and row() fills them; thumbnails and source names survive the
// reset.
void HistoryListModel::reset() {
    beginResetModel();
    m_now = QDateTime::currentDateTime();
    m_rows.assign(size_t(m_model.items().size()), std::nullopt);
    endResetModel();
}

// Not range-checked. It reads the view model directly while rowCount() counts the slots, so the
// two agree only from a reset() until the entries next change.
const ClipItem& HistoryListModel::item(int row) const {
    return m_model.items()[row];
}

// Makes a row's texts on first use and keeps them. The returned reference points into m_rows and
// is valid until the next reset().
const HistoryListModel::Row& HistoryListModel::row(int index) const {
    auto& slot = m_rows[size_t(index)];
    if (!slot) {
        const ClipItem& it = item(index);
        Row made;
        made.timeText = ClipTimeText::string(it.createdAt, m_now);
        if (it.sourceApp && !it.sourceApp->isEmpty()) {
            // Names are cached per application, so many entries from one source need a single
            // lookup.
            auto found = m_sourceNames.constFind(*it.sourceApp);
            if (found == m_sourceNames.cend())
                found = m_sourceNames.insert(*it.sourceApp, it.sourceAppName());
            made.sourceName = *found;
        }
        made.pinnedHeader = pinnedHeader(index);
        made.recentHeader = recentHeader(index);
        slot = std::move(made);
    }
    return *slot;
}

bool HistoryListModel::pinnedHeader(int index) const {
    return index == 0 && HistoryPresentation::showsPinnedHeader(m_model.filter(), m_model.items());
}

bool HistoryListModel::recentHeader(int index) const {
    return HistoryPresentation::showsRecentDivider(m_model.filter(), m_model.items(), index);
}

bool HistoryListModel::opensSection(int index) const {
    return pinnedHeader(index) || recentHeader(index);
}

bool HistoryListModel::isSelected(int row) const {
    return row == m_model.selection();
}

QPixmap HistoryListModel::thumbnail(const ClipItem& it, qreal devicePixelRatio) const {
    if (!it.thumbPath || it.thumbPath->isEmpty())
        return {};
    // The ratio is part of the key: a screen with another pixel density gets its own pixmap
    // instead of a scaled one.
    const QString key = *it.thumbPath + QLatin1Char('@') + QString::number(devicePixelRatio);
    // The cache owns its pixmaps and may drop them at a later insert, so a copy is returned and
    // not the pointer. Each entry costs 1, which makes the capacity a number of pixmaps.
    if (QPixmap* cached = m_thumbnails.object(key))
        return *cached;
    const int side = qRound(kPicture * devicePixelRatio);
    QImageReader reader(*it.thumbPath);
    // Applies the orientation stored in the image file, such as a photo's rotation.
    reader.setAutoTransform(true);
    QImage image = reader.read();
    QPixmap result;
    if (!image.isNull()) {
        // Fill the square, keep the aspect ratio, crop the overflow.
        image = image.scaled(side, side, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        // At a ratio of 2 the side is 68. A 400 x 200 image was scaled to 136 x 68, and the crop
        // starts at (136 - 68) / 2 = 34, which keeps the middle.
        image = image.copy((image.width() - side) / 2, (image.height() - side) / 2, side, side);
        result = QPixmap::fromImage(image);
        result.setDevicePixelRatio(devicePixelRatio);
    }
    // A file that does not load is remembered too, so it is not read again at every paint.
    m_thumbnails.insert(key, new QPixmap(result));
    return result;
}

// ---- delegate

ClipRowDelegate::ClipRowDelegate(HistoryListModel& rows, QObject* parent)
    : QStyledItemDelegate(parent), m_rows(rows) {}

// Whether a preview wraps depends on the width, so the remembered line counts are dropped when it
// changes, and only then.
void ClipRowDelegate::setRowWidth(int width) {
    if (width == m_rowWidth)
        return;
    m_rowWidth = width;
    m_lineCounts.clear();
}

int ClipRowDelegate::headerHeight(int row) const {
    // The list lays out all its rows; the time and source texts are made only for those painted.
    return m_rows.opensSection(row) ? headerBlockHeight() : 0;
}

// A row 400 wide leaves 400 - 16 - 34 - 10 = 340 for text; a pinned one gives up another 19 for
// the gap and the pin, leaving 321.
int ClipRowDelegate::textWidth(const ClipItem& item) const {
    return m_rowWidth - 2 * kPadX - kPicture - kGap - (item.pinned ? kGap + kPinSide : 0);
}

int ClipRowDelegate::previewLines(const ClipItem& item) const {
    // Pinned and unpinned are kept apart because the pin narrows the text, and the same preview
    // may then need a second line. The cache relies on an id keeping its preview as long as the
    // width stays the same.
    const QString key = item.id + (item.pinned ? QStringLiteral("/p") : QString());
    if (const auto found = m_lineCounts.constFind(key); found != m_lineCounts.cend())
        return *found;
    // Text that fits the width takes one line; anything longer wraps into the second, which is the most.
    const QFontMetrics metrics(previewFont());
    // A line break makes two lines however short the text is.
    const int lines =
        item.preview.contains(QLatin1Char('\n')) || metrics.horizontalAdvance(item.preview) > textWidth(item)
            ? 2
            : 1;
    // Bounds the memory; dropped counts are simply measured again when needed.
    if (m_lineCounts.size() > 4000)
        m_lineCounts.clear();
    m_lineCounts.insert(key, lines);
    return lines;
}

QSize ClipRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
    const ClipItem& item = m_rows.item(index.row());
    // With a line spacing of 16 and a meta line of 13, one preview line makes 16 + 3 + 13 = 32, so
    // the picture's 34 decides and the row is 46 high. Two lines make 48 and a row of 60. A
    // section header comes on top.
    const int text = previewLines(item) * QFontMetrics(previewFont()).lineSpacing() + 3 +
                     QFontMetrics(metaFont()).height();
    return {m_rowWidth, headerHeight(index.row()) + 2 * kPadY + qMax(kPicture, text)};
}

void ClipRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
    const int rowIndex = index.row();
    const ClipItem& item = m_rows.item(rowIndex);
    // Fills the row's cached texts if this is its first paint since the reset.
    const HistoryListModel::Row& row = m_rows.row(rowIndex);
    const QPalette& pal = option.palette;
    // Thumbnail and icons are made for the density of the device painted on, which need not be a
    // screen.
    const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    QRect rect = option.rect;

    // Section header, padded 8 / 4 / 8 / 1.
    if (const int header = headerHeight(rowIndex); header > 0) {
        paintHeader(painter, QRect(rect.left() + 8, rect.top() + 4, rect.width() - 16, header - 5), row.pinnedHeader,
                    pal);
        // From here on rect is the entry alone, so the selection background does not run under the
        // header.
        rect.setTop(rect.top() + header);
    }

    if (m_rows.isSelected(rowIndex)) {
        QPainterPath background;
        background.addRoundedRect(QRectF(rect), 6, 6);
        painter->fillPath(background, PanelStyle::withOpacity(PanelStyle::accent(pal), 0.18));
    }

    const QRect picture(rect.left() + kPadX, rect.top() + kPadY, kPicture, kPicture);
    paintPicture(painter, picture, item, pal, dpr);

    // Preview (at most two lines), then the meta line.
    const int textLeft = picture.right() + 1 + kGap;
    const int width = textWidth(item);
    const int top = rect.top() + kPadY;
    // The rectangles carry only a position and a width, hence the height of 0. The returned height
    // places the meta line below one or two preview lines.
    const int previewHeight = paintPreview(painter, QRect(textLeft, top, width, 0), item, pal);
    paintMeta(painter, QRect(textLeft, top + previewHeight + 3, width, 0), item, row, pal);

    // Goes into the strip at the right that textWidth() keeps free for pinned entries.
    if (item.pinned) {
        const QPixmap pin = PanelIcons::pixmap(QString::fromLatin1(HistoryPresentation::Icon::pinFilled),
                                               kPinSide + 2, PanelStyle::orange(), dpr);
        painter->drawPixmap(
            QRect(rect.right() - kPadX - kPinSide - 1, rect.top() + kPadY + 2, kPinSide + 2, kPinSide + 2),
            pin);
    }
    painter->restore();
}

void ClipRowDelegate::paintHeader(QPainter* painter, const QRect& block, bool pinned, const QPalette& pal) const {
    // The title and a hairline rule after it.
    const QString title = pinned ? HistoryPresentation::pinnedHeader : HistoryPresentation::recentHeader;
    painter->setFont(headerFont());
    painter->setPen(PanelStyle::tertiary(pal));
    const int titleWidth = QFontMetrics(headerFont()).horizontalAdvance(title);
    painter->drawText(block, Qt::AlignLeft | Qt::AlignVCenter, title);
    // The rule starts 6 px after the title and fills what is left of the block.
    const int ruleLeft = block.left() + titleWidth + 6;
    painter->fillRect(QRectF(ruleLeft, block.center().y(), block.right() - ruleLeft, 1),
                      PanelStyle::withOpacity(PanelStyle::primary(pal), 0.08));
}

void ClipRowDelegate::paintPicture(QPainter* painter, const QRect& picture, const ClipItem& item,
                                   const QPalette& pal, qreal dpr) const {
    // The thumbnail filling the square, else the kind's icon.
    const QPixmap thumb = m_rows.thumbnail(item, dpr);
    if (!thumb.isNull()) {
        QPainterPath clip;
        clip.addRoundedRect(QRectF(picture), 4, 4);
        painter->setClipPath(clip);
        painter->drawPixmap(picture, thumb);
        // The same painter goes on to draw the texts, which would otherwise be cut to the
        // picture's square.
        painter->setClipping(false);
        return;
    }
    const int side = 16;
    const QPixmap icon =
        PanelIcons::pixmap(HistoryPresentation::kindIcon(item.kind), side, PanelStyle::secondary(pal), dpr);
    // center() rounds down in a square of even side, which the + 1 makes up for: with the picture
    // at 0 the centre is 16, and 16 - 8 + 1 = 9 leaves 9 px on both sides of the icon.
    painter->drawPixmap(
        QRect(picture.center().x() - side / 2 + 1, picture.center().y() - side / 2 + 1, side, side), icon);
}

// Returns the height used. It takes the line count from previewLines(), as sizeHint() does, so the
// painted text matches the measured row.
int ClipRowDelegate::paintPreview(QPainter* painter, const QRect& area, const ClipItem& item,
                                  const QPalette& pal) const {
    const int textLeft = area.left();
    const int width = area.width();
    const int y = area.top();
    const QFontMetrics previewMetrics(previewFont());
    painter->setFont(previewFont());
    painter->setPen(PanelStyle::primary(pal));
    const int lines = previewLines(item);
    if (lines == 1) {
        painter->drawText(QRect(textLeft, y, width, previewMetrics.lineSpacing()),
                          Qt::AlignLeft | Qt::AlignVCenter, item.preview);
    } else {
        QString text = item.preview;
        // QTextLayout breaks lines at the Unicode line separator, not at a plain newline.
        text.replace(QLatin1Char('\n'), QChar::LineSeparator);
        QTextLayout layout(text, previewFont());
        QTextOption textOption(Qt::AlignLeft);
        // Breaks between words where it can, and inside a word too long for the line, such as a
        // web address.
        textOption.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(textOption);
        layout.beginLayout();
        // Only the first line is laid out, to learn where it ends. Everything after it is joined
        // into one elided line: "ab", "cd" and "ef" on three lines show as "ab" and "cd ef".
        QTextLine first = layout.createLine();
        first.setLineWidth(width);
        layout.endLayout();
        // Trimming removes the separator or the spaces at which the line was broken.
        const QString firstText = text.left(first.textLength()).trimmed();
        QString rest = text.mid(first.textLength()).trimmed();
        rest.replace(QChar::LineSeparator, QLatin1Char(' '));
        painter->drawText(QRect(textLeft, y, width, previewMetrics.lineSpacing()),
                          Qt::AlignLeft | Qt::AlignVCenter, firstText);
        painter->drawText(
            QRect(textLeft, y + previewMetrics.lineSpacing(), width, previewMetrics.lineSpacing()),
            Qt::AlignLeft | Qt::AlignVCenter, previewMetrics.elidedText(rest, Qt::ElideRight, width));
    }
    return lines * previewMetrics.lineSpacing();
}

void ClipRowDelegate::paintMeta(QPainter* painter, const QRect& area, const ClipItem& item,
                                const HistoryListModel::Row& row, const QPalette& pal) const {
    const int textLeft = area.left();
    const int width = area.width();
    const int y = area.top();
    painter->setFont(metaFont());
    painter->setPen(PanelStyle::tertiary(pal));
    const QFontMetrics metaMetrics(metaFont());
    int x = textLeft;
    // Each part may use all the width still left. In 100 px, a first part of 60 puts the second at
    // 66, where it is elided to 34. The loop ends once no room remains.
    for (const QString& part : HistoryPresentation::metaParts(item.kind, row.sourceName, row.timeText)) {
        const QString shown = metaMetrics.elidedText(part, Qt::ElideRight, qMax(0, textLeft + width - x));
        painter->drawText(QRect(x, y, textLeft + width - x, metaMetrics.height()),
                          Qt::AlignLeft | Qt::AlignVCenter, shown);
        x += metaMetrics.horizontalAdvance(shown) + 6;
        if (x >= textLeft + width)
            break;
    }
}

// ---- view

HistoryList::HistoryList(HistoryViewModel& model, QWidget* parent)
    : QListView(parent), m_model(model), m_rows(new HistoryListModel(model, this)),
      m_delegate(new ClipRowDelegate(*m_rows, this)), m_scroll(new QPropertyAnimation(this)) {
    setModel(m_rows);
    setItemDelegate(m_delegate);
    // The highlight is painted from the view model's selection; Qt's own selection stays out of
    // it.
    setSelectionMode(QAbstractItemView::NoSelection);
    // A click in the list does not take the keyboard focus from the widget that has it.
    setFocusPolicy(Qt::NoFocus);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Rows differ in height through section headers and one- or two-line previews, so each one has
    // to be measured.
    setUniformItemSizes(false);
    setSpacing(1); // 2 between rows
    setViewportMargins(5, 5, 5, 5);
    setMouseTracking(false);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    // Animating the scroll bar's value is what moves the list.
    m_scroll->setTargetObject(verticalScrollBar());
    m_scroll->setPropertyName("value");
    m_scroll->setDuration(80);
    m_scroll->setEasingCurve(QEasingCurve::Linear);
}

bool HistoryList::viewportEvent(QEvent* event) {
    // The item view repaints every row when its window is activated, for the inactive colours of
    // a selection; rows that look the same either way need no second paint on every opening.
    const bool activation = event->type() == QEvent::WindowActivate || event->type() == QEvent::WindowDeactivate;
    if (activation && palette().isEqual(QPalette::Active, QPalette::Inactive))
        return QAbstractScrollArea::viewportEvent(event);
    return QListView::viewportEvent(event);
}

// The animation is stopped first because its end position was worked out for the old rows. The
// width must be set before the reset, since the layout that follows measures rows with it.
void HistoryList::reload() {
    m_scroll->stop();
    // The 2 px are the item spacing of 1 on either side.
    m_delegate->setRowWidth(viewport()->width() - 2);
    m_rows->reset();
    m_highlighted = m_model.selection();
}

// The view knows nothing of this highlight, so both the row that loses it and the one that gains
// it are repainted explicitly. With no valid selection only the old row is.
void HistoryList::showSelection(bool animated) {
    const int selection = m_model.selection();
    const int count = m_rows->rowCount();
    if (m_highlighted >= 0 && m_highlighted < count)
        viewport()->update(visualRect(m_rows->index(m_highlighted)));
    m_highlighted = selection;
    if (selection < 0 || selection >= count)
        return;
    const QModelIndex index = m_rows->index(selection);
    viewport()->update(visualRect(index));
    QScrollBar* bar = verticalScrollBar();
    // scrollTo() serves to find the target position: it jumps there, the new value is read, and
    // for an animated move the bar is put back to its old value and then run to the target. With
    // nothing to scroll, no animation starts.
    const int from = bar->value();
    scrollTo(index, QAbstractItemView::PositionAtCenter);
    const int to = bar->value();
    if (!animated || from == to)
        return;
    bar->setValue(from);
    m_scroll->stop();
    m_scroll->setStartValue(from);
    m_scroll->setEndValue(to);
    m_scroll->start();
}

void HistoryList::scrollToFirstRow() {
    // A running animation would overwrite the 0 at its next step.
    m_scroll->stop();
    verticalScrollBar()->setValue(0);
}

// A section header belongs to the rectangle of the row below it but does not count as that row.
// With a row at 100 and a header 18 high, y = 110 gives nothing and y = 118 gives the row.
std::optional<int> HistoryList::rowAt(const QPoint& pos) const {
    const QModelIndex index = indexAt(pos);
    if (!index.isValid())
        return std::nullopt;
    const QRect rect = visualRect(index);
    if (pos.y() < rect.top() + m_delegate->headerHeight(index.row()))
        return std::nullopt;
    return index.row();
}

// Presses and moves are accepted without the base class, so they neither change the current index
// nor start a drag.
void HistoryList::mousePressEvent(QMouseEvent* event) {
    event->accept();
}

void HistoryList::mouseMoveEvent(QMouseEvent* event) {
    event->accept();
}

void HistoryList::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    if (event->button() != Qt::LeftButton)
        return;
    // The row under the release is the one reported.
    if (const auto row = rowAt(event->position().toPoint()); row && onRowClicked)
        onRowClicked(*row);
}

void HistoryList::contextMenuEvent(QContextMenuEvent* event) {
    event->accept();
    // The row is found from the position inside the list; the global position is passed on for
    // placing a menu.
    if (const auto row = rowAt(event->pos()); row && onRowContextMenu)
        onRowContextMenu(*row, event->globalPos());
}

void HistoryList::resizeEvent(QResizeEvent* event) {
    QListView::resizeEvent(event);
    // The base class has already resized the viewport here. A new width can change how many lines
    // a preview takes and so the row heights, which is why all rows are laid out again.
    m_delegate->setRowWidth(viewport()->width() - 2);
    doItemsLayout();
}
