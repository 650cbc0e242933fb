/*
 * Builds a fixed-size column of search field, filter chips with a count, a two-page body and a
 * footer, and keeps it in step with the view model. Chip clicks, typed text and row clicks only
 * call the model; its change signals then lead back to showItems(), showFilter() and showFooter(),
 * which read the current values afresh instead of taking them from the signal. The view holds the
 * model by reference, so the model must outlive it.
 */
#include "UI/HistoryView.h"

#include "UI/FilterChip.h"
#include "UI/HistoryList.h"
#include "UI/HistoryPresentation.h"
#include "UI/HistoryViewModel.h"
#include "UI/PanelIcons.h"
#include "UI/PanelStyle.h"
#include "UI/SearchField.h"

#include "Shared/SystemFont.h"

#include <QBoxLayout>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QStackedWidget>

namespace {

// A QFrame without a frame style draws no line itself, so the one-pixel height is filled with the
// palette's Window colour, here the primary colour at 12% opacity. Without the auto-fill the
// divider could stay invisible.
QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFixedHeight(1);
    line->setAutoFillBackground(true);
    QPalette pal = line->palette();
    pal.setColor(QPalette::Window, PanelStyle::withOpacity(PanelStyle::primary(pal), 0.12));
    line->setPalette(pal);
    return line;
}

} // namespace

HistoryView::HistoryView(HistoryViewModel& model, QWidget* parent) : QWidget(parent), m_model(model) {
    // These are the class's own constants, 420 and 508. They hide QWidget::width() and height(),
    // so inside this class those functions need the QWidget:: prefix.
    setFixedSize(width, height);
    const QPalette& pal = palette();

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // 1. Search field.
    m_search = new SearchField(this);
    auto* searchRow = new QHBoxLayout;
    searchRow->setContentsMargins(12, 12, 12, 8);
    searchRow->addWidget(m_search);
    column->addLayout(searchRow);

    // 2. Filter bar with the count.
    auto* filterBar = new QHBoxLayout;
    filterBar->setContentsMargins(12, 0, 12, 8);
    filterBar->setSpacing(5);
    for (ClipFilter filter : allClipFilters) {
        auto* chip = new FilterChip(HistoryPresentation::chipTitle(filter), this);
        // The filter is captured by value because the loop variable is gone when a click arrives.
        // The handler does not touch the chip's state; showFilter() sets it once the model reports
        // the change.
        connect(chip, &QAbstractButton::clicked, this, [this, filter] { m_model.setFilter(filter); });
        m_chips[filter] = chip;
        filterBar->addWidget(chip, 0, Qt::AlignVCenter);
    }
    // Takes up the spare width, which keeps the chips together at one end and the count at the
    // other.
    filterBar->addStretch(1);
    m_count = colouredLabel(QString(), PanelStyle::font(10.5), PanelStyle::tertiary(pal), this);
    filterBar->addWidget(m_count, 0, Qt::AlignVCenter);
    column->addLayout(filterBar);

    column->addWidget(divider(this));

    // 4. The list, or the empty state.
    m_body = new QStackedWidget(this);
    m_list = new HistoryList(model, m_body);
    // The order of the two pages matters: the list becomes index 0 and the empty state index 1,
    // and both showItems() and isShowingEmptyState() rely on that 1.
    m_body->addWidget(m_list);
    auto* empty = new QWidget(m_body);
    auto* emptyColumn = new QVBoxLayout(empty);
    emptyColumn->setContentsMargins(24, 0, 24, 0);
    emptyColumn->setSpacing(8);
    // This stretch and the equal one after the hint share the spare height, which centres icon,
    // title and hint vertically.
    emptyColumn->addStretch(1);
    m_emptyIcon = new QLabel(empty);
    m_emptyIcon->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(m_emptyIcon);
    m_emptyTitle = colouredLabel(QString(), PanelStyle::font(13), PanelStyle::secondary(pal), empty);
    m_emptyTitle->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(m_emptyTitle);
    m_emptyHint = colouredLabel(QString(), PanelStyle::font(11), PanelStyle::tertiary(pal), empty);
    m_emptyHint->setAlignment(Qt::AlignCenter);
    m_emptyHint->setWordWrap(true);
    emptyColumn->addWidget(m_emptyHint);
    emptyColumn->addStretch(1);
    m_body->addWidget(empty);
    // The body is the only part of the column with a stretch factor, so it takes the height the
    // other parts leave over.
    column->addWidget(m_body, 1);

    column->addWidget(divider(this));

    // 6. Footer.
    m_footer = new QWidget(this);
    m_footerLayout = new QHBoxLayout(m_footer);
    m_footerLayout->setContentsMargins(12, 8, 12, 8);
    m_footerLayout->setSpacing(10);
    column->addWidget(m_footer);

    m_search->onTextEdited = [this](const QString& text) { m_model.setQuery(text); };
    // The list's hooks are std::function members, not signals: each holds one handler, and
    // assigning another replaces this one. A click selects the row before confirming it.
    m_list->onRowClicked = [this](int row) {
        m_model.select(row);
        m_model.confirm(row);
    };
    m_list->onRowContextMenu = [this](int row, const QPoint& pos) { showRowMenu(row, pos); };

    connect(&model, &HistoryViewModel::itemsChanged, this, &HistoryView::showItems);
    connect(&model, &HistoryViewModel::filterChanged, this, &HistoryView::showFilter);
    // Text typed in the field can come back through this signal, since onTextEdited hands it to
    // the model first.
    connect(&model, &HistoryViewModel::queryChanged, this,
            [this] { m_search->setModelText(m_model.query()); });
    connect(&model, &HistoryViewModel::selectionChanged, this, [this] { m_list->showSelection(true); });
    // A changed focus token does two things: it brings the list back to its first row and passes
    // the token on to the search field.
    connect(&model, &HistoryViewModel::focusTokenChanged, this, [this] {
        m_list->scrollToFirstRow();
        m_search->setFocusToken(m_model.focusToken());
    });
    connect(&model, &HistoryViewModel::statusMessageChanged, this, &HistoryView::showFooter);
    connect(&model, &HistoryViewModel::pasteHintChanged, this, &HistoryView::showFooter);

    // The signals report only later changes, so the state the model already has is shown once by
    // hand. This must stay after all the widgets are created, because the show functions use the
    // labels, the stack and the footer layout.
    m_search->setModelText(model.query());
    m_search->setFocusToken(model.focusToken());
    showFilter();
    showItems();
    showFooter();
}

void HistoryView::showItems() {
    const auto& items = m_model.items();
    m_count->setText(HistoryPresentation::countText(items.size()));
    // Runs before the page is chosen and also for an empty result, so the list does not keep rows
    // of items the model no longer has.
    m_list->reload();
    // A failed fetch is told in the footer; its empty list is not an empty history.
    if (!items.isEmpty() || m_model.fetchFailed()) {
        m_body->setCurrentWidget(m_list);
        return;
    }
    const auto state = HistoryPresentation::emptyState(m_model.query(), m_model.filter());
    m_emptyIcon->setPixmap(
        PanelIcons::pixmap(state.icon, 30, PanelStyle::tertiary(palette()), devicePixelRatioF()));
    m_emptyTitle->setText(state.title);
    m_emptyHint->setText(state.hint);
    m_body->setCurrentIndex(1);
}

void HistoryView::showFilter() {
    // Each chip is set on every call, so the one that was on before is switched off in the same
    // pass.
    for (const auto& [filter, chip] : m_chips)
        chip->setOn(filter == m_model.filter());
}

void HistoryView::showFooter() {
    // Empties the footer before it is refilled. takeAt() hands the item over to the caller, and
    // deleting a layout item does not delete its widget, hence the two deletes. The trailing
    // stretch has no widget, where deleting null does nothing. On an empty layout, as in the first
    // call, takeAt() returns null and the loop ends.
    while (QLayoutItem* item = m_footerLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const auto footer = HistoryPresentation::footer(m_model.statusMessage(), m_model.pasteHint());
    if (footer.message) {
        m_footerLayout->addWidget(
            colouredLabel(*footer.message, PanelStyle::font(11), PanelStyle::orange(), m_footer));
    } else {
        for (const QString& hint : footer.keyHints)
            m_footerLayout->addWidget(
                colouredLabel(hint, PanelStyle::font(11), PanelStyle::tertiary(palette()), m_footer));
    }
    // The loop above removed the earlier stretch too, so it is added again each time; it keeps the
    // labels packed at the start of the row.
    m_footerLayout->addStretch(1);
}

QStringList HistoryView::footerTexts() const {
    QStringList texts;
    // Reads the labels really in the layout. The stretch has no widget, so the cast gives null and
    // it is skipped: a message yields one text, the key hints yield six.
    for (int i = 0; i < m_footerLayout->count(); ++i)
        if (auto* l = qobject_cast<QLabel*>(m_footerLayout->itemAt(i)->widget()))
            texts << l->text();
    return texts;
}

bool HistoryView::isShowingEmptyState() const {
    return m_body->currentIndex() == 1;
}

void HistoryView::showRowMenu(int row, const QPoint& globalPos) {
    // Indexing the items below needs a valid row, so any other number opens no menu.
    if (row < 0 || row >= m_model.items().size())
        return;
    const ClipItem item = m_model.items()[row];
    QMenu menu(this);
    QPointer<HistoryView> self(this);
    // The list returned by rowMenu() lives only as long as this loop, while the handlers run
    // later, during exec(). That is why the lambda copies the action and does not refer to entry.
    for (const auto& entry : HistoryPresentation::rowMenu(item.kind, item.pinned)) {
        using A = HistoryPresentation::MenuItem::Action;
        if (entry.action == A::separator) {
            menu.addSeparator();
            continue;
        }
        // Each action selects the clicked row first, so it acts on that entry.
        connect(menu.addAction(entry.title), &QAction::triggered, this, [self, row, action = entry.action] {
            if (!self)
                return;
            HistoryViewModel& model = self->m_model;
            model.select(row);
            switch (action) {
            case A::annotate:
                model.annotateSelected();
                break;
            case A::recognize:
                model.recognizeSelected();
                break;
            case A::togglePin:
                model.togglePinSelected();
                break;
            case A::remove:
                model.deleteSelected();
                break;
            // Separators are skipped above and get no handler; the case only completes the switch.
            case A::separator:
                break;
            }
        });
    }
    // Blocks until the menu closes, but runs an event loop of its own, so model signals can still
    // refresh the view meanwhile.
    menu.exec(globalPos);
}
