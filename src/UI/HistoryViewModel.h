#pragma once

#include "Storage/ClipItem.h"
#include "Storage/ClipQuery.h"

#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class ClipStore;

// The state the history panel shows and edits: search text, filter, the listed entries and
// the selected row, plus the footer's texts. Actions on entries go to the controller through
// the on… callbacks. Main thread only.
class HistoryViewModel : public QObject {
    Q_OBJECT
public:
    static constexpr int limit = 300;

    // Loads the list once.
    explicit HistoryViewModel(ClipStore& store, QObject* parent = nullptr);

    const QString& query() const { return m_query; }
    // Every assignment reloads, also of the same text.
    void setQuery(const QString& query);
    ClipFilter filter() const { return m_filter; }
    // A different filter selects the first row and reloads; the same one does nothing.
    void setFilter(ClipFilter filter);
    const QList<ClipItem>& items() const { return m_items; }
    int selection() const { return m_selection; }
    int focusToken() const { return m_focusToken; }
    const std::optional<QString>& statusMessage() const { return m_statusMessage; }
    void setStatusMessage(const std::optional<QString>& message);
    const std::optional<QString>& pasteHint() const { return m_pasteHint; }
    void setPasteHint(const std::optional<QString>& hint);
    ClipStore& store() const { return m_store; }

    // Clears the search, shows all entries from the first row and asks for the focus.
    void prepareForPresentation();
    // At most `limit` entries of the current search and filter. A failing fetch lists none and
    // says so in the status message until a later fetch succeeds.
    void reload();
    // Whether the last fetch failed: the empty list is then no empty history.
    bool fetchFailed() const { return m_fetchFailure.has_value(); }
    // Reloads and selects the entry with that id when it is still listed.
    void reloadSelecting(const QString& id);

    // Ignored outside the list.
    void select(int index);
    // Clamped to the list, no wrap-around.
    void moveSelection(int step);
    // The entry at index, or the selected one when absent.
    void confirm(std::optional<int> index = std::nullopt);
    void deleteSelected();
    void togglePinSelected();
    // Image entries only.
    void annotateSelected();
    void recognizeSelected();
    // all → pinned → text → image → file → all, or the other way round.
    void cycleFilter(bool backwards);

    std::function<void(const ClipItem&)> onConfirm;
    std::function<void(const ClipItem&)> onDelete;
    std::function<void(const ClipItem&)> onTogglePin;
    std::function<void(const ClipItem&)> onAnnotate;
    std::function<void(const ClipItem&)> onRecognize;

signals:
    void queryChanged();
    void filterChanged();
    void itemsChanged();
    void selectionChanged();
    void focusTokenChanged();
    void statusMessageChanged();
    void pasteHintChanged();

private:
    void setSelection(int selection);
    int clamped(int selection) const;
    std::optional<ClipItem> selectedItem() const;

    QString m_query;
    ClipFilter m_filter = ClipFilter::all;
    QList<ClipItem> m_items;
    int m_selection = 0;
    int m_focusToken = 0;
    std::optional<QString> m_statusMessage;
    // The status message of the last failed fetch.
    std::optional<QString> m_fetchFailure;
    std::optional<QString> m_pasteHint;
    ClipStore& m_store;
};
