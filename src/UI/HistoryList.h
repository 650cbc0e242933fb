#pragma once

#include "Storage/ClipItem.h"

#include <QAbstractListModel>
#include <QCache>
#include <QHash>
#include <QListView>
#include <QPixmap>
#include <QStyledItemDelegate>

#include <functional>
#include <optional>
#include <vector>

class HistoryViewModel;
class QPropertyAnimation;

// The rows of the history list over the view model's items. What a row shows beyond the
// item (time text, source name, headers, line count) is worked out when the row is first
// asked for and kept until the next reload; thumbnails stay cached across reloads.
class HistoryListModel : public QAbstractListModel {
    Q_OBJECT
public:
    struct Row {
        QString timeText;
        std::optional<QString> sourceName;
        bool pinnedHeader = false;
        bool recentHeader = false;
    };

    explicit HistoryListModel(HistoryViewModel& model, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    // Takes the view model's current items; "now" of the time texts is this moment.
    void reset();
    const ClipItem& item(int row) const;
    const Row& row(int row) const;
    // Whether a header opens the row's section; unlike row(), cheap enough for every row's layout.
    bool opensSection(int row) const;
    bool isSelected(int row) const;
    // The 34 × 34 thumbnail of an item, or a null pixmap when its file does not load.
    QPixmap thumbnail(const ClipItem& item, qreal devicePixelRatio) const;

private:
    bool pinnedHeader(int row) const;
    bool recentHeader(int row) const;

    HistoryViewModel& m_model;
    QDateTime m_now;
    mutable std::vector<std::optional<Row>> m_rows;
    mutable QHash<QString, std::optional<QString>> m_sourceNames;
    mutable QCache<QString, QPixmap> m_thumbnails;
};

// Paints one row (ClipRow): leading picture, preview, meta line, pin mark, and the section
// header above it when the row opens a section.
class ClipRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    ClipRowDelegate(HistoryListModel& rows, QObject* parent = nullptr);

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

    // Height of the section header drawn at the top of a row, 0 without one.
    int headerHeight(int row) const;
    void setRowWidth(int width);

private:
    int previewLines(const ClipItem& item) const;
    int textWidth(const ClipItem& item) const;
    // The parts of a row, top to bottom and left to right.
    void paintHeader(QPainter* painter, const QRect& block, bool pinned, const QPalette& palette) const;
    void paintPicture(QPainter* painter, const QRect& picture, const ClipItem& item, const QPalette& palette,
                      qreal dpr) const;
    // Returns the height taken.
    int paintPreview(QPainter* painter, const QRect& area, const ClipItem& item, const QPalette& palette) const;
    void paintMeta(QPainter* painter, const QRect& area, const ClipItem& item, const HistoryListModel::Row& row,
                   const QPalette& palette) const;

    HistoryListModel& m_rows;
    int m_rowWidth = 400;
    mutable QHash<QString, int> m_lineCounts;
};

// The scrolling list: a click on a row chooses it, a right click asks for its menu, and a
// new selection scrolls its row to the centre.
class HistoryList : public QListView {
    Q_OBJECT
public:
    HistoryList(HistoryViewModel& model, QWidget* parent = nullptr);

    HistoryListModel& rows() { return *m_rows; }
    // Rebuilds the rows from the view model.
    void reload();
    // Highlights the row; scrolls it to the centre when it is in the list.
    void showSelection(bool animated);
    void scrollToFirstRow();

    std::function<void(int row)> onRowClicked;
    std::function<void(int row, const QPoint& globalPos)> onRowContextMenu;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool viewportEvent(QEvent* event) override;

private:
    // The row under a point of the viewport, unless the point is on its section header.
    std::optional<int> rowAt(const QPoint& pos) const;

    HistoryViewModel& m_model;
    HistoryListModel* m_rows;
    ClipRowDelegate* m_delegate;
    QPropertyAnimation* m_scroll;
    int m_highlighted = -1;
};
