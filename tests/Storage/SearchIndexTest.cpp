/*
 * Runs one scenario of searching, adding, updating and removing against SearchIndex three times,
 * each time with the search table left in a different shape. The fixture opens and migrates a new
 * database; the test then refills clip_fts in the shape of the case before it calls checkKeys(),
 * whose finding keyed() reports. A join written here, apart from SearchIndex, confirms that
 * finding. From then on the same rows are expected in each case, so a caller must not be able to
 * tell the keyed form from the unkeyed one.
 */
#include "Storage/SearchIndex.h"

#include "Storage/ClipSchema.h"
#include "Storage/Database.h"
#include "Storage/StoreSQL.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

namespace {

// How the search table was left by whoever wrote it last.
enum class Start { fresh, rowidsShifted, itemRepeated };

struct KeysCase {
    const char* name;
    Start start;
    // What keyed() must say after checkKeys(). It is true for the shifted table as well, so there
    // the check has to leave the rows realigned, not just report them.
    bool keyed;
};

class SearchIndexKeys : public ::testing::TestWithParam<KeysCase> {
protected:
    void SetUp() override {
        const QString root = TestEnvironment::makeFolder(QStringLiteral("search-%1").arg(GetParam().name));
        auto opened = Database::open(root + QStringLiteral("/clip.db"));
        ASSERT_TRUE(opened);
        db = std::move(*opened);
        ASSERT_TRUE(ClipSchema::migrate(*db).hasValue());
    }

    void addItem(const QString& id, const QString& preview) {
        ASSERT_TRUE(StoreSQL::run(*db,
                                  QStringLiteral("INSERT INTO clip_item (id, kind, preview, payload_path, "
                                                 "content_hash, created_at) VALUES (?, 0, ?, '', '', 0)"),
                                  {StoreSQL::text(id), StoreSQL::text(preview)})
                        .hasValue());
    }
    void exec(const QString& sql) { ASSERT_TRUE(db->execute(sql).hasValue()) << sql.toStdString(); }

    // Every search row as "item_id:preview:ocr_text", and whether each sits under its item's rowid.
    QStringList rows(bool* keyedRows = nullptr) {
        QStringList out;
        // LEFT JOIN keeps search rows whose rowid belongs to no item, and IS turns the comparison
        // with their missing id into 0 instead of NULL, so they count as not keyed.
        auto s = db->prepare(QStringLiteral("SELECT f.item_id, f.preview, f.ocr_text, c.id IS f.item_id FROM "
                                            "clip_fts f LEFT JOIN clip_item c ON c.rowid = f.rowid "
                                            "ORDER BY f.item_id, f.rowid"));
        EXPECT_TRUE(s);
        bool all = true;
        while (s) {
            auto row = (*s)->step();
            if (!row || !*row)
                break;
            out << (*s)->columnText(0).value_or(QString()) + u':' + (*s)->columnText(1).value_or(QString()) +
                       u':' + (*s)->columnText(2).value_or(QString());
            all = all && (*s)->columnInt64(3) == 1;
        }
        if (keyedRows)
            *keyedRows = all;
        return out;
    }

    QStringList matching(const SearchIndex& index, const QString& phrase) {
        QStringList out;
        // The condition is appended straight after "1 = 1", so it has to bring its own AND, and it
        // holds the one placeholder that the phrase is bound to.
        auto s = db->prepare(QStringLiteral("SELECT id FROM clip_item WHERE 1 = 1") + index.matchCondition() +
                             QStringLiteral(" ORDER BY id"));
        EXPECT_TRUE(s);
        if (!s)
            return out;
        (*s)->bind({StoreSQL::text(phrase)});
        for (auto row = (*s)->step(); row && *row; row = (*s)->step())
            out << (*s)->columnText(0).value_or(QString());
        return out;
    }

    std::unique_ptr<Database> db;
};

} // namespace

TEST_P(SearchIndexKeys, EveryFormFindsAndChangesTheSameRows) {
    const KeysCase& c = GetParam();
    addItem(QStringLiteral("A"), QStringLiteral("alpha text"));
    addItem(QStringLiteral("B"), QStringLiteral("beta text"));
    // Empties the table so that its rows come from the case below, whatever the inserts above may
    // have put there.
    exec(QStringLiteral("DELETE FROM clip_fts"));
    switch (c.start) {
    case Start::fresh:
        exec(QStringLiteral("INSERT INTO clip_fts(rowid, item_id, preview, ocr_text) "
                            "SELECT rowid, id, preview, ocr_text FROM clip_item"));
        break;
    case Start::rowidsShifted:
        // Items at rowids 1 and 2 are indexed at 11 and 12, so no search row shares a rowid with
        // its item.
        exec(QStringLiteral("INSERT INTO clip_fts(rowid, item_id, preview, ocr_text) "
                            "SELECT rowid + 10, id, preview, ocr_text FROM clip_item"));
        break;
    case Start::itemRepeated:
        exec(QStringLiteral("INSERT INTO clip_fts(item_id, preview, ocr_text) "
                            "SELECT id, preview, ocr_text FROM clip_item"));
        // A now has two search rows. One rowid holds one row, so they cannot both sit under A's,
        // and this case has to stay unkeyed.
        exec(QStringLiteral(
            "INSERT INTO clip_fts(item_id, preview, ocr_text) VALUES ('A', 'alpha again', '')"));
        break;
    }
    SearchIndex index(*db);
    ASSERT_TRUE(index.checkKeys().hasValue());
    EXPECT_EQ(index.keyed(), c.keyed);
    bool keyedRows = false;
    rows(&keyedRows);
    EXPECT_EQ(keyedRows, c.keyed);
    EXPECT_EQ(matching(index, QStringLiteral("\"text\"")), (QStringList{"A", "B"}));

    addItem(QStringLiteral("C"), QStringLiteral("gamma text"));
    ASSERT_TRUE(index.add(QStringLiteral("C"), QStringLiteral("gamma text")).hasValue());
    ASSERT_TRUE(index.setOCRText(QStringLiteral("recognised"), QStringLiteral("B")).hasValue());
    EXPECT_EQ(matching(index, QStringLiteral("\"recognised\"")), (QStringList{"B"}));
    // Taken while item A still exists: when remove() runs, the clip_item row is gone and can no
    // longer lead to the search row.
    const auto entry = index.entryOf(QStringLiteral("A"));
    ASSERT_TRUE(entry);
    exec(QStringLiteral("DELETE FROM clip_item WHERE id = 'A'"));
    ASSERT_TRUE(index.remove(*entry).hasValue());
    EXPECT_EQ(matching(index, QStringLiteral("\"text\"")), (QStringList{"B", "C"}));
    // The subquery reads clip_item, so here the item must still be present when its search row is
    // removed, the reverse of the order used for A.
    ASSERT_TRUE(index.removeItems(QStringLiteral("SELECT rowid FROM clip_item WHERE id = 'C'")).hasValue());
    // Reads the search table itself, since C is still in clip_item. In the repeated case this also
    // shows that "alpha again" went together with "alpha text".
    EXPECT_EQ(rows(), (QStringList{"B:beta text:recognised"}));
    EXPECT_EQ(index.keyed(), c.keyed);
}

INSTANTIATE_TEST_SUITE_P(Table, SearchIndexKeys,
                         ::testing::Values(KeysCase{"Fresh", Start::fresh, true},
                                           KeysCase{"RowidsShifted", Start::rowidsShifted, true},
                                           KeysCase{"ItemRepeated", Start::itemRepeated, false}),
                         [](const auto& info) { return std::string(info.param.name); });
