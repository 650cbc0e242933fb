#pragma once

#include "Storage/ClipQuery.h"

#include <QWidget>

#include <map>

class FilterChip;
class HistoryList;
class HistoryViewModel;
class QLabel;
class QHBoxLayout;
class QStackedWidget;
class SearchField;

// The panel's content: search field, filter bar with the count, the list or its empty state,
// and the footer. It shows the model and hands every mouse action back to it.
class HistoryView : public QWidget {
    Q_OBJECT
public:
    static constexpr int width = 420;
    static constexpr int height = 508;

    explicit HistoryView(HistoryViewModel& model, QWidget* parent = nullptr);

    SearchField& searchField() const { return *m_search; }
    HistoryList& list() const { return *m_list; }
    // What the footer shows now (for tests and screenshots).
    QStringList footerTexts() const;
    bool isShowingEmptyState() const;

private:
    void showItems();
    void showFilter();
    void showFooter();
    void showRowMenu(int row, const QPoint& globalPos);

    HistoryViewModel& m_model;
    SearchField* m_search;
    std::map<ClipFilter, FilterChip*> m_chips;
    QLabel* m_count;
    QStackedWidget* m_body;
    HistoryList* m_list;
    QLabel* m_emptyIcon;
    QLabel* m_emptyTitle;
    QLabel* m_emptyHint;
    QWidget* m_footer;
    QHBoxLayout* m_footerLayout;
};
