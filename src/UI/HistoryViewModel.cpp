/*
 * Keeps the history list, its selection and its search state in step with the store, and tells the
 * views through change signals. Changes of query or filter end in reload, which fetches anew,
 * replaces the list and brings the selection back inside it. Actions on the selected row look the
 * entry up first and then hand it to a callback, if one is set; the code here only ever calls
 * fetch on the store itself.
 */
#include "UI/HistoryViewModel.h"

#include "Platform/Log.h"
#include "Storage/ClipStore.h"

#include <algorithm>
#include <utility>

HistoryViewModel::HistoryViewModel(ClipStore& store, QObject* parent) : QObject(parent), m_store(store) {
    reload();
}

void HistoryViewModel::setQuery(const QString& query) {
    const bool changed = query != m_query;
    m_query = query;
    if (changed)
        emit queryChanged();
    reload();
}

void HistoryViewModel::setFilter(ClipFilter filter) {
    if (filter == m_filter)
        return;
    m_filter = filter;
    emit filterChanged();
    // Listeners of selectionChanged still see the old list at this point; the new one arrives with
    // reload.
    setSelection(0);
    reload();
}

void HistoryViewModel::setStatusMessage(const std::optional<QString>& message) {
    if (message == m_statusMessage)
        return;
    m_statusMessage = message;
    emit statusMessageChanged();
}

void HistoryViewModel::setPasteHint(const std::optional<QString>& hint) {
    if (hint == m_pasteHint)
        return;
    m_pasteHint = hint;
    emit pasteHintChanged();
}

void HistoryViewModel::prepareForPresentation() {
    // One read of the store for the whole reset: the hot key waits for it.
    if (!m_query.isEmpty()) {
        // Written directly, since setQuery and setFilter would each end in a reload of their own.
        m_query.clear();
        emit queryChanged();
    }
    if (m_filter != ClipFilter::all) {
        m_filter = ClipFilter::all;
        emit filterChanged();
    }
    setSelection(0);
    setStatusMessage(std::nullopt);
    reload();
    // Counted up rather than set as a flag, so a second presentation gives a new value too.
    ++m_focusToken;
    emit focusTokenChanged();
}

void HistoryViewModel::reload() {
    auto fetched = m_store.fetch(ClipQuery{m_query, m_filter, limit});
    // The old failure text is taken out first: the success branch needs it to recognise its own
    // message in the status line.
    const std::optional<QString> failureBefore = std::exchange(m_fetchFailure, std::nullopt);
    if (fetched) {
        m_items = std::move(fetched).value();
        // A status text that someone else has set since the failure differs from failureBefore and
        // stays.
        if (failureBefore && m_statusMessage == failureBefore)
            setStatusMessage(std::nullopt);
    } else {
        const QString description = fetched.error().description();
        Log::line(u"[Larkspan] 读取历史失败：%@", {description});
        m_items.clear();
        m_fetchFailure = QStringLiteral("读取历史失败：") + description;
        setStatusMessage(m_fetchFailure);
    }
    // The selection is clamped before the views hear of the new list, so they never see a
    // selection outside it.
    const int before = m_selection;
    // Assigned directly, as setSelection would emit before itemsChanged. With row 7 selected and 3
    // entries fetched it becomes 2.
    m_selection = clamped(m_selection);
    emit itemsChanged();
    if (m_selection != before)
        emit selectionChanged();
}

void HistoryViewModel::reloadSelecting(const QString& id) {
    reload();
    // When the id is not among the fetched entries, the selection stays where reload left it.
    const auto found =
        std::find_if(m_items.cbegin(), m_items.cend(), [&](const ClipItem& i) { return i.id == id; });
    if (found != m_items.cend())
        setSelection(int(found - m_items.cbegin()));
}

void HistoryViewModel::select(int index) {
    if (index >= 0 && index < m_items.size())
        setSelection(index);
}

void HistoryViewModel::moveSelection(int step) {
    if (m_items.isEmpty())
        return;
    setSelection(clamped(m_selection + step));
}

void HistoryViewModel::confirm(std::optional<int> index) {
    // An explicit index does not move the selection.
    const int i = index.value_or(m_selection);
    if (i < 0 || i >= m_items.size() || !onConfirm)
        return;
    onConfirm(m_items[i]);
}

void HistoryViewModel::deleteSelected() {
    if (const auto item = selectedItem(); item && onDelete)
        onDelete(*item);
}

void HistoryViewModel::togglePinSelected() {
    if (const auto item = selectedItem(); item && onTogglePin)
        onTogglePin(*item);
}

void HistoryViewModel::annotateSelected() {
    if (const auto item = selectedItem(); item && item->kind == ClipKind::image && onAnnotate)
        onAnnotate(*item);
}

void HistoryViewModel::recognizeSelected() {
    if (const auto item = selectedItem(); item && item->kind == ClipKind::image && onRecognize)
        onRecognize(*item);
}

void HistoryViewModel::cycleFilter(bool backwards) {
    const int count = int(allClipFilters.size());
    const auto at = std::find(allClipFilters.cbegin(), allClipFilters.cend(), m_filter);
    const int index = int(at - allClipFilters.cbegin());
    // Going back adds count - 1 instead of subtracting 1, so the sum never turns negative: with 5
    // filters, index 0 backwards gives (0 + 4) % 5 = 4.
    const int next = (index + (backwards ? count - 1 : 1)) % count;
    setFilter(allClipFilters[next]);
}

void HistoryViewModel::setSelection(int selection) {
    if (selection == m_selection)
        return;
    m_selection = selection;
    emit selectionChanged();
}

int HistoryViewModel::clamped(int selection) const {
    return m_items.isEmpty() ? 0 : std::clamp(selection, 0, int(m_items.size()) - 1);
}

// Returns a copy, which stays valid when a callback reloads the list.
std::optional<ClipItem> HistoryViewModel::selectedItem() const {
    if (m_selection < 0 || m_selection >= m_items.size())
        return std::nullopt;
    return m_items[m_selection];
}
