/*
 * Checks the undo history of an annotation document by comparing ids in its live list and its redo
 * stack after runs of add, undo and redo. A counting wrapper hooks the change callback, so the
 * tests also see that a step that took effect is reported once and a refused one is not reported.
 * The number offered for the next badge is tested against the same history.
 */
#include "Annotate/AnnotationDocument.h"

#include <gtest/gtest.h>

namespace {

Annotation rect() {
    return Annotation::make(Annotation::Rectangle{}, {0, 0}, {10, 10}, Ink::palette[0], 6, 18);
}
Annotation badge(int n) {
    return Annotation::make(Annotation::Number{n}, {5, 5}, {5, 5}, Ink::palette[0], 6, 18);
}

QList<QUuid> ids(const QList<Annotation>& list) {
    QList<QUuid> out;
    for (const Annotation& a : list)
        out.append(a.id);
    return out;
}

struct CountingDocument {
    AnnotationDocument document;
    int changes = 0;
    // The callback captures this, so build the wrapper in place: a copy would go on counting into
    // the object it was copied from.
    CountingDocument() {
        document.onChange = [this] { ++changes; };
    }
};

} // namespace

TEST(AnnotationDocument, UndoAndRedoOnNothingChangeNothing) {
    CountingDocument d;
    EXPECT_FALSE(d.document.undo());
    EXPECT_FALSE(d.document.redo());
    EXPECT_EQ(d.changes, 0);
    d.document.add(rect());
    EXPECT_EQ(d.changes, 1);
    EXPECT_FALSE(d.document.redo());
    EXPECT_EQ(d.changes, 1);
}

TEST(AnnotationDocument, AddingAfterUndoForgetsTheRedoStack) {
    CountingDocument d;
    const Annotation a = rect(), b = rect(), c = rect();
    d.document.add(a);
    d.document.add(b);
    EXPECT_TRUE(d.document.undo());
    EXPECT_EQ(ids(d.document.redoStack()), QList<QUuid>{b.id});
    d.document.add(c);
    EXPECT_EQ(ids(d.document.annotations()), (QList<QUuid>{a.id, c.id}));
    EXPECT_TRUE(d.document.redoStack().isEmpty());
    EXPECT_FALSE(d.document.redo());
    // Three adds and one undo make 4; the refused redo is not counted.
    EXPECT_EQ(d.changes, 4);
}

TEST(AnnotationDocument, UndoTwiceRedoTwiceRestoresOrder) {
    CountingDocument d;
    const Annotation a = rect(), b = rect();
    d.document.add(a);
    d.document.add(b);
    EXPECT_TRUE(d.document.undo());
    EXPECT_TRUE(d.document.undo());
    EXPECT_TRUE(d.document.annotations().isEmpty());
    // Undone annotations go on the end of the stack and redo takes from the end, so a comes back
    // before b and the drawing order is restored.
    EXPECT_EQ(ids(d.document.redoStack()), (QList<QUuid>{b.id, a.id}));
    EXPECT_FALSE(d.document.undo());
    EXPECT_TRUE(d.document.redo());
    EXPECT_TRUE(d.document.redo());
    EXPECT_EQ(ids(d.document.annotations()), (QList<QUuid>{a.id, b.id}));
    EXPECT_TRUE(d.document.redoStack().isEmpty());
    EXPECT_EQ(d.changes, 6);
}

TEST(AnnotationDocument, ChangeCallbackSeesTheUpdatedLists) {
    AnnotationDocument document;
    // No list has size -1, so a callback that did not run fails the first check.
    qsizetype seen = -1;
    document.onChange = [&] { seen = document.annotations().size(); };
    document.add(rect());
    EXPECT_EQ(seen, 1);
    document.undo();
    EXPECT_EQ(seen, 0);
}

TEST(AnnotationDocument, WorksWithoutCallback) {
    AnnotationDocument document;
    document.add(rect());
    EXPECT_TRUE(document.undo());
    EXPECT_TRUE(document.redo());
    EXPECT_EQ(document.annotations().size(), 1);
}

TEST(AnnotationDocument, NextNumber) {
    struct Case {
        QList<int> badges;
        int undone; // how many of the last annotations are undone
        int next;
    };
    // The result is one above the highest badge still in the document, not a count: {4, 1} gives
    // 5, and {1, 2, 3} with one undone gives 3. The rectangle does not count, so no badges gives
    // 1.
    const Case cases[] = {
        {{}, 0, 1}, {{1, 2, 5}, 0, 6}, {{1, 2, 3}, 1, 3}, {{4, 1}, 0, 5}, {{1}, 1, 1}, {{1, 2, 3}, 2, 2},
    };
    for (const Case& c : cases) {
        AnnotationDocument document;
        document.add(rect());
        for (int n : c.badges)
            document.add(badge(n));
        for (int i = 0; i < c.undone; ++i)
            document.undo();
        EXPECT_EQ(document.nextNumber(), c.next) << c.badges.size() << " undone " << c.undone;
    }
}
