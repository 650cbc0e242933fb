/*
 * Drives the state behind the history panel against a real ClipStore: query, filter, selection,
 * status message and focus token. Query and filter decide what is read from the store, each read
 * replaces the items and announces itself with itemsChanged, and the selection is then fitted to
 * the new list. Entries added to the store later stay unseen until the model reads again, which
 * several tests use to tell a real reload from a kept list. User actions leave through callbacks
 * that receive the entry concerned.
 */
#include "UI/HistoryViewModel.h"

#include "UI/PanelTestSupport.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

using PanelTest::seed;

// Reduces the list to its preview texts in row order, so one comparison checks both content and
// order.
QStringList previews(const HistoryViewModel& model) {
    QStringList out;
    for (const ClipItem& item : model.items())
        out << item.preview;
    return out;
}

// Gives each test a store but no model, because the model loads in its constructor and has to be
// built after the seeding. As a local of the test body the model is also destroyed before the
// store it refers to.
class HistoryViewModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = PanelTest::openStore();
        // A fatal failure here keeps the test body from running, so the tests may dereference the
        // store without a check.
        ASSERT_TRUE(store);
    }
    std::unique_ptr<ClipStore> store;
};

TEST_F(HistoryViewModelTest, LoadsOnCreationPinnedFirstThenNewest) {
    // Seeded out of order on purpose. The pinned entry is the oldest at 900 seconds and still
    // leads, then 10 comes before 300.
    seed(*store, "old", 300);
    seed(*store, "pinned", 900, ClipKind::text, true);
    seed(*store, "new", 10);
    HistoryViewModel model(*store);
    EXPECT_EQ(previews(model), (QStringList{"pinned", "new", "old"}));
    EXPECT_EQ(model.selection(), 0);
    EXPECT_EQ(model.query(), QString());
    EXPECT_EQ(model.filter(), ClipFilter::all);
    EXPECT_EQ(model.focusToken(), 0);
}

TEST_F(HistoryViewModelTest, ListsAtMostThreeHundredEntries) {
    // Entry i is i seconds old, so the newest 300 are entries 0 to 299 and the five oldest fall
    // off.
    for (int i = 0; i < 305; ++i)
        seed(*store, QStringLiteral("entry %1").arg(i), i);
    HistoryViewModel model(*store);
    ASSERT_EQ(model.items().size(), 300);
    EXPECT_EQ(model.items().first().preview, QStringLiteral("entry 0"));
    EXPECT_EQ(model.items().last().preview, QStringLiteral("entry 299"));
}

TEST_F(HistoryViewModelTest, EveryQueryAssignmentReloadsEvenTheSameText) {
    seed(*store, "alpha one", 30);
    seed(*store, "beta two", 20);
    HistoryViewModel model(*store);
    // Attached after construction, so the initial load is not counted.
    QSignalSpy reloads(&model, &HistoryViewModel::itemsChanged);
    model.setQuery(QStringLiteral("beta"));
    EXPECT_EQ(previews(model), (QStringList{"beta two"}));
    // Only a new read can bring this entry in. If assigning an equal query returned early, the
    // list would still hold one row.
    seed(*store, "beta three", 10);
    model.setQuery(QStringLiteral("beta"));
    EXPECT_EQ(previews(model), (QStringList{"beta three", "beta two"}));
    EXPECT_EQ(reloads.count(), 2);
}

TEST_F(HistoryViewModelTest, SelectionMovesWithoutWrapAround) {
    for (int i = 0; i < 3; ++i)
        seed(*store, QStringLiteral("e%1").arg(i), i * 10);
    HistoryViewModel model(*store);
    model.moveSelection(-1);
    EXPECT_EQ(model.selection(), 0) << "up on the first row keeps the first";
    // Three steps down over rows 0 to 2: the third has nowhere to go and must not wrap to 0.
    model.moveSelection(1);
    model.moveSelection(1);
    model.moveSelection(1);
    EXPECT_EQ(model.selection(), 2) << "down on the last row keeps the last";
    model.select(7);
    EXPECT_EQ(model.selection(), 2) << "an index outside the list is ignored";
    // Clamping 7 would also have left row 2, but clamping -1 would give 0, so this call is the one
    // that shows that such an index is ignored.
    model.select(-1);
    EXPECT_EQ(model.selection(), 2);
    model.select(1);
    EXPECT_EQ(model.selection(), 1);
}

TEST_F(HistoryViewModelTest, MovingInAnEmptyListDoesNothing) {
    HistoryViewModel model(*store);
    model.moveSelection(1);
    // Selection 0 does not mean that a row exists; the list has to be checked for emptiness before
    // the index is used.
    EXPECT_EQ(model.selection(), 0);
}

TEST_F(HistoryViewModelTest, ReloadClampsTheSelectionIntoAShorterList) {
    for (int i = 0; i < 4; ++i)
        seed(*store, QStringLiteral("row %1").arg(i), i * 10);
    HistoryViewModel model(*store);
    model.select(3);
    // Row 3 is selected and one row remains, so the selection falls to 0. In an empty list it
    // stays at 0 rather than going to -1.
    model.setQuery(QStringLiteral("row 0"));
    EXPECT_EQ(model.items().size(), 1);
    EXPECT_EQ(model.selection(), 0);
    model.setQuery(QStringLiteral("nothing like this"));
    EXPECT_TRUE(model.items().isEmpty());
    EXPECT_EQ(model.selection(), 0);
}

TEST_F(HistoryViewModelTest, FilterCyclesBothWaysAndSelectsTheFirstRow) {
    seed(*store, "text", 10);
    seed(*store, "more text", 20);
    HistoryViewModel model(*store);
    // The order starts after all, the initial filter, and its fifth step comes back to it.
    const ClipFilter forward[] = {ClipFilter::pinned, ClipFilter::text, ClipFilter::image, ClipFilter::file,
                                  ClipFilter::all};
    for (ClipFilter expected : forward) {
        // Takes effect only where two rows are listed, under all and text. Under pinned, image and
        // file the list is empty here and the call is ignored.
        model.select(1);
        model.cycleFilter(false);
        EXPECT_EQ(model.filter(), expected);
        EXPECT_EQ(model.selection(), 0);
    }
    model.cycleFilter(true);
    EXPECT_EQ(model.filter(), ClipFilter::file) << "Shift-Tab from all goes to file";
    model.cycleFilter(true);
    EXPECT_EQ(model.filter(), ClipFilter::image);
}

TEST_F(HistoryViewModelTest, AssigningTheSameFilterDoesNothing) {
    seed(*store, "a", 10);
    seed(*store, "b", 20);
    HistoryViewModel model(*store);
    // Moves off row 0, so a filter assignment that wrongly reset the selection would show.
    model.select(1);
    QSignalSpy reloads(&model, &HistoryViewModel::itemsChanged);
    model.setFilter(ClipFilter::all);
    EXPECT_EQ(reloads.count(), 0);
    EXPECT_EQ(model.selection(), 1);
}

TEST_F(HistoryViewModelTest, FiltersByKind) {
    seed(*store, "words", 10);
    seed(*store, "截图 40×20", 20, ClipKind::image);
    seed(*store, "kept", 30, ClipKind::text, true);
    HistoryViewModel model(*store);
    model.setFilter(ClipFilter::image);
    EXPECT_EQ(previews(model), (QStringList{"截图 40×20"}));
    model.setFilter(ClipFilter::pinned);
    EXPECT_EQ(previews(model), (QStringList{"kept"}));
    model.setFilter(ClipFilter::text);
    // Pinned entries lead inside a kind filter too: kept is 30 seconds old and still comes before
    // words at 10.
    EXPECT_EQ(previews(model), (QStringList{"kept", "words"}));
}

TEST_F(HistoryViewModelTest, PrepareForPresentationStartsAfresh) {
    seed(*store, "one", 10);
    seed(*store, "two", 20);
    HistoryViewModel model(*store);
    model.setFilter(ClipFilter::text);
    model.setQuery(QStringLiteral("two"));
    model.setStatusMessage(QStringLiteral("已复制到剪贴板"));
    // Added behind the model's back, so finding it in the list later proves that the store was
    // read again.
    seed(*store, "three", 5);
    // The view clears its search field and filter chips on these.
    QSignalSpy queryChanged(&model, &HistoryViewModel::queryChanged);
    // The spies are set up after the query and filter were assigned, so they count only what
    // prepareForPresentation sends.
    QSignalSpy filterChanged(&model, &HistoryViewModel::filterChanged);
    QSignalSpy itemsChanged(&model, &HistoryViewModel::itemsChanged);
    model.prepareForPresentation();
    EXPECT_EQ(queryChanged.count(), 1);
    EXPECT_EQ(filterChanged.count(), 1);
    // Clearing the query and the filter each through its own reload would give more than one
    // signal here.
    EXPECT_EQ(itemsChanged.count(), 1) << "one read of the store";
    EXPECT_EQ(model.query(), QString());
    EXPECT_EQ(model.filter(), ClipFilter::all);
    EXPECT_EQ(model.selection(), 0);
    EXPECT_FALSE(model.statusMessage());
    EXPECT_EQ(previews(model), (QStringList{"three", "one", "two"}));
    // The token rises by one with each presentation, even when nothing else changes, so it can
    // signal a request for focus.
    EXPECT_EQ(model.focusToken(), 1);
    model.prepareForPresentation();
    EXPECT_EQ(model.focusToken(), 2);
    EXPECT_EQ(queryChanged.count(), 1) << "nothing to clear the second time";
    EXPECT_EQ(filterChanged.count(), 1);
}

TEST_F(HistoryViewModelTest, ReloadSelectingFollowsTheRow) {
    const ClipItem a = seed(*store, "a", 10);
    seed(*store, "b", 20);
    const ClipItem c = seed(*store, "c", 30);
    HistoryViewModel model(*store);
    // Pinning goes straight to the store, so the model still lists c last. The reload moves it
    // from row 2 to row 0, and the selection has to follow the id, not the index.
    ASSERT_TRUE(store->setPinned(true, c.id).hasValue());
    model.reloadSelecting(c.id);
    EXPECT_EQ(model.items().first().id, c.id);
    EXPECT_EQ(model.selection(), 0);
    // The order is now c, a, b. Row 2 still exists after the reload, so clamping leaves it alone.
    model.select(2);
    model.reloadSelecting(QStringLiteral("gone"));
    EXPECT_EQ(model.selection(), 2) << "an id no longer listed keeps the clamped selection";
    Q_UNUSED(a);
}

TEST_F(HistoryViewModelTest, ActionsReachTheCallbacksWithTheRightEntry) {
    seed(*store, "text", 10);
    seed(*store, "截图", 20, ClipKind::image);
    HistoryViewModel model(*store);
    QStringList calls;
    // Builds a callback that logs its name and the entry's preview. The inner lambda takes name by
    // value because it outlives this call, and calls by reference so that all callbacks write to
    // one list in order.
    auto record = [&](const char* name) {
        return
            [&calls, name](const ClipItem& item) { calls << QString::fromLatin1(name) + ":" + item.preview; };
    };
    model.onConfirm = record("confirm");
    model.onDelete = record("delete");
    model.onTogglePin = record("pin");
    model.onAnnotate = record("annotate");
    model.onRecognize = record("recognize");

    model.confirm();
    // Acts on row 1 without selecting it; the pin call further down still hits the text entry on
    // row 0.
    model.confirm(1);
    model.confirm(2); // outside the list
    model.annotateSelected();
    model.recognizeSelected(); // text entry: neither acts
    model.togglePinSelected();
    model.select(1);
    model.annotateSelected();
    model.recognizeSelected();
    model.deleteSelected();
    // Nine calls leave six records: the index outside the list and the two image actions on a text
    // entry add nothing.
    EXPECT_EQ(calls, (QStringList{"confirm:text", "confirm:截图", "pin:text", "annotate:截图",
                                  "recognize:截图", "delete:截图"}));
}

} // namespace
