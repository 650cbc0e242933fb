/*
 * Exercises the list of excluded applications with simulated mouse and key input, and the layout
 * its delegate computes for one row. The list only reports a removal through onRemove; the fixture
 * plays the owning form, drops the row and sets the remaining ones. Tests can therefore check both
 * the reported identifiers and the rows that are left. The layout tests need no painting and
 * compare rectangles with font metrics.
 */
#include "UI/ExcludedApplicationList.h"

#include <QTest>

#include <gtest/gtest.h>

namespace {

using Row = SettingsController::AppCandidate;

class ExcludedApplicationListTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_list.resize(436, 200);
        // setRows() runs here while the list is still handling the click or key, so the list must
        // bear having its rows replaced from inside its own callback.
        m_list.onRemove = [this](const QString& id) {
            m_removed << id;
            // The form answers a removal with the new rows.
            auto rows = m_list.rows().rows();
            rows.removeIf([&](const Row& row) { return row.id == id; });
            m_list.setRows(rows);
        };
        m_list.setRows({{QStringLiteral("org.example.a"), QStringLiteral("Alpha")},
                        {QStringLiteral("org.example.b"), QStringLiteral("Beta")},
                        {QStringLiteral("org.example.c"), QStringLiteral("Gamma")}});
        m_list.show();
        // Lets the pending show and layout events run before tests ask for row and button
        // rectangles.
        QCoreApplication::processEvents();
    }

    ExcludedApplicationList m_list;
    QStringList m_removed;
};

TEST_F(ExcludedApplicationListTest, AClickOnRemoveReportsThatRowsIdentifier) {
    // Item views receive mouse events on their viewport, and the rectangles use its coordinates.
    // Row 1 is Beta, so a mix-up of rows would report another identifier.
    QTest::mouseClick(m_list.viewport(), Qt::LeftButton, {}, m_list.removeRect(1).center());
    EXPECT_EQ(m_removed, QStringList{QStringLiteral("org.example.b")});
    EXPECT_EQ(m_list.rows().rowCount(), 2);
}

TEST_F(ExcludedApplicationListTest, OnlyAPressAndReleaseOnRemoveRemove) {
    const QRect row = m_list.visualRect(m_list.rows().index(0));
    // On the name, a right click on "移除", and a press that leaves "移除" before the release.
    QTest::mouseClick(m_list.viewport(), Qt::LeftButton, {}, QPoint(row.left() + 4, row.center().y()));
    QTest::mouseClick(m_list.viewport(), Qt::RightButton, {}, m_list.removeRect(0).center());
    QTest::mousePress(m_list.viewport(), Qt::LeftButton, {}, m_list.removeRect(0).center());
    // Pressed on row 0 and released on row 2: neither of them may be removed, as press and release
    // must hit the same button.
    QTest::mouseRelease(m_list.viewport(), Qt::LeftButton, {}, m_list.removeRect(2).center());
    EXPECT_TRUE(m_removed.isEmpty());
    EXPECT_EQ(m_list.rows().rowCount(), 3);
}

TEST_F(ExcludedApplicationListTest, DeleteRemovesTheCurrentRowAndTheNextBecomesCurrent) {
    m_list.setFocus();
    m_list.setCurrentIndex(m_list.rows().index(1));
    // Beta leaves index 1, Gamma moves up into it and becomes current, so the key can be pressed
    // repeatedly.
    QTest::keyClick(&m_list, Qt::Key_Delete);
    EXPECT_EQ(m_removed, QStringList{QStringLiteral("org.example.b")});
    EXPECT_EQ(m_list.currentIndex().data(ExcludedApplicationModel::idRole).toString(),
              QStringLiteral("org.example.c"));
    // Gamma is now the last row and has no successor, so the current row falls back to the one
    // before, Alpha.
    QTest::keyClick(&m_list, Qt::Key_Backspace);
    EXPECT_EQ(m_removed, (QStringList{QStringLiteral("org.example.b"), QStringLiteral("org.example.c")}));
    EXPECT_EQ(m_list.currentIndex().data(ExcludedApplicationModel::idRole).toString(),
              QStringLiteral("org.example.a"));
}

TEST_F(ExcludedApplicationListTest, IsAsTallAsItsRows) {
    // The row height depends on the font, so it is asked for and not written as a number.
    const int row = m_list.delegate().rowHeight(m_list.font());
    EXPECT_EQ(m_list.height(), 3 * row);
    m_list.setRows({});
    EXPECT_EQ(m_list.height(), 0);
    // Without rows there is no button, and the answer is an invalid rectangle rather than the
    // place of an old one.
    EXPECT_FALSE(m_list.removeRect(0).isValid());
}

// The lengths are counts of characters, not pixels; 400 is far too wide for the 436-pixel row.
struct LayoutCase {
    const char* name;
    int nameLength;
    int idLength;
};

// The name, the identifier and "移除" never overlap and stay inside the row; whatever does not fit
// is elided, and the name keeps at least half of the shared width.
TEST_F(ExcludedApplicationListTest, RowPartsShareTheWidthWithoutOverlap) {
    const LayoutCase cases[] = {
        {"both short", 5, 12},   {"long name", 400, 12}, {"long identifier", 5, 400},
        {"both long", 400, 400}, {"empty name", 0, 20},
    };
    const QRect row(0, 0, 436, 30);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name(c.nameLength, QLatin1Char('n'));
        const QString id(c.idLength, QLatin1Char('i'));
        const auto parts = m_list.delegate().layout(row, m_list.font(), name, id);
        EXPECT_TRUE(row.contains(parts.remove));
        EXPECT_EQ(parts.remove.right(), row.right());
        EXPECT_LE(parts.name.right(), parts.id.left());
        EXPECT_LT(parts.id.right(), parts.remove.left());
        // What the two texts share is the space left of the button less 16 pixels. If the button
        // began at 400, that would be 384: a long name gets at least 192, and a name 50 pixels
        // wide at least its 50.
        const int shared = parts.remove.left() - row.left() - 16;
        const int nameWidth = QFontMetrics(m_list.font()).horizontalAdvance(name);
        EXPECT_GE(parts.name.width(), std::min(nameWidth, shared / 2));
        if (c.nameLength <= 5 && c.idLength <= 20) {
            // Compared with the fractional width, so the whole-pixel rectangle must be rounded up:
            // a text of 31.4 pixels needs 32. The empty name passes with 0.
            EXPECT_GE(parts.name.width(), QFontMetricsF(m_list.font()).horizontalAdvance(name));
            // The identifier is drawn in a font of its own and has to be measured with that one.
            EXPECT_GE(parts.id.width(), QFontMetricsF(m_list.delegate().idFont()).horizontalAdvance(id));
        }
    }
}

// Texts that fit are drawn whole: XTerm with its identifier had been cut to "XTe…" and
// "debian-xte…" with most of the row empty, as their rounded widths fell short by a fraction.
TEST_F(ExcludedApplicationListTest, TextsThatFitAreNeverElided) {
    const QRect row(0, 0, 436, 30);
    const std::pair<const char*, const char*> rows[] = {
        {"XTerm", "debian-xterm"},
        {"UXTerm", "debian-uxterm"},
        {"Firefox ESR", "firefox-esr"},
        {"终端", "org.gnome.Terminal"},
        {"Wireshark", "org.wireshark.Wireshark"},
    };
    for (const auto& [nameText, idText] : rows) {
        const QString name = QString::fromUtf8(nameText), id = QString::fromUtf8(idText);
        const auto parts = m_list.delegate().layout(row, m_list.font(), name, id);
        // elidedText() returns the text unchanged if it fits the width, so equality means that no
        // character was replaced by an ellipsis.
        EXPECT_EQ(QFontMetrics(m_list.font()).elidedText(name, Qt::ElideRight, parts.name.width()), name);
        EXPECT_EQ(QFontMetrics(m_list.delegate().idFont()).elidedText(id, Qt::ElideRight, parts.id.width()),
                  id);
    }
}

} // namespace
