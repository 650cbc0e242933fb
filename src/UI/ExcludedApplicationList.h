#pragma once

#include "UI/SettingsController.h"

#include <QAbstractListModel>
#include <QListView>
#include <QStyledItemDelegate>

#include <functional>

// The excluded applications as list rows: name (display role) and identifier.
class ExcludedApplicationModel : public QAbstractListModel {
    Q_OBJECT
public:
    static constexpr int idRole = Qt::UserRole + 1;

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    void setRows(QList<SettingsController::AppCandidate> rows);
    const QList<SettingsController::AppCandidate>& rows() const { return m_rows; }

private:
    QList<SettingsController::AppCandidate> m_rows;
};

// Paints one row: the name, the identifier in a small monospaced font, and a link-style
// "移除" at the right end. Both texts come from other applications' desktop files and are
// drawn as plain text, elided to fit.
class ExcludedApplicationDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    // Where the parts of a row go inside its rectangle.
    struct Layout {
        QRect name;
        QRect id;
        QRect remove;
    };

    explicit ExcludedApplicationDelegate(QObject* parent = nullptr);

    static QString removeText();
    QFont idFont() const { return m_idFont; }
    int rowHeight(const QFont& font) const;
    Layout layout(const QRect& row, const QFont& font, const QString& name, const QString& id) const;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

private:
    QFont m_idFont;
};

// The list of excluded applications in the settings form. Only the rows on screen are painted,
// so thousands of entries open as fast as a few. It is as tall as its rows: the form scrolls.
// A click on "移除", or Delete on the current row, reports the identifier through onRemove.
class ExcludedApplicationList : public QListView {
    Q_OBJECT
public:
    explicit ExcludedApplicationList(QWidget* parent = nullptr);

    std::function<void(const QString& bundleID)> onRemove;

    void setRows(QList<SettingsController::AppCandidate> rows);
    ExcludedApplicationModel& rows() const { return *m_model; }
    ExcludedApplicationDelegate& delegate() const { return *m_delegate; }
    // The "移除" area of a row, in viewport coordinates; empty for a row that does not exist.
    QRect removeRect(int row) const;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    int rowAtRemove(const QPoint& position) const;
    void fitHeight();

    ExcludedApplicationModel* m_model;
    ExcludedApplicationDelegate* m_delegate;
    // The row whose "移除" took the press: like a button, the release must land on it too.
    int m_pressedRemove = -1;
};
