/*
 * Drives ClipStore on real SQLite files and blob folders and checks the outcome from two sides:
 * through the store's own calls, and through query, which reads the same clip.db over a second
 * connection. A test usually takes a root from freshStore, inserts clips built by textClip or
 * imageClip, and then sets their times with markUsed, because list order, duplicate detection and
 * retention depend on them. File names follow from the content hash, so clips with equal bytes
 * share files, and many tests turn on that. Work that finishes later is awaited by running the
 * event loop until a callback or the folder shows the result. The last part damages files, fills a
 * disk or refuses rows to check what the store keeps and what it reports.
 */
#include "Storage/ClipStore.h"

#include "Shared/AppPaths.h"
#include "support/Desktop.h"
#include "support/TestEnvironment.h"

#include <QTest>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

// Lowercase hex. The insert tests expect this text as the stem of the payload and thumbnail file
// names.
QString sha256Hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Without content the preview's UTF-8 bytes are the payload. Passing content lets a test choose
// the size while keeping a short preview. The hash covers the type name as well as the data, so
// the same bytes stored as text and as an image get different hashes.
CapturedClip textClip(const QString& preview, const QByteArray& content = {}) {
    const QByteArray data = content.isEmpty() ? preview.toUtf8() : content;
    CapturedClip clip;
    clip.kind = ClipKind::text;
    clip.preview = preview;
    clip.entries = {{QStringLiteral("public.utf8-plain-text"), data}};
    clip.contentHash = sha256Hex(QByteArray("public.utf8-plain-text") + data);
    clip.byteSize = data.size();
    return clip;
}

// The bytes need not be a real image. The preview is the same for every image, so tests that must
// tell images apart compare ids, files or hashes instead.
CapturedClip imageClip(const QByteArray& png) {
    CapturedClip clip;
    clip.kind = ClipKind::image;
    clip.preview = QStringLiteral("图片 2×2");
    clip.entries = {{QStringLiteral("public.png"), png}};
    clip.contentHash = sha256Hex(QByteArray("public.png") + png);
    clip.byteSize = png.size();
    // Derived from the image bytes, so equal clips agree in their thumbnail too and differing ones
    // do not.
    clip.thumbnailPNG = QByteArray("thumb-") + png;
    return clip;
}

// Returns null after recording the reason when opening fails, so callers assert on the pointer
// before they use it. The EXPECT alone does not stop the test.
std::unique_ptr<ClipStore> openStore(const QString& root) {
    auto store = ClipStore::open(root);
    EXPECT_TRUE(store.hasValue()) << (store ? "" : store.error().description().toStdString());
    return store ? std::move(*store) : nullptr;
}

// The root outlives the store, which lets a test reset the store, look at the folder or reopen it
// from the same path.
struct Fixture {
    QString root;
    std::unique_ptr<ClipStore> store;
};

Fixture freshStore(const QString& name) {
    Fixture f;
    f.root = TestEnvironment::makeFolder(name);
    f.store = openStore(f.root);
    return f;
}

// Runs SQL on a second connection, as the sqlite3 tool would.
QList<QStringList> query(const QString& dbPath, const QString& sql,
                         const std::vector<SQLValue>& values = {}) {
    // A new connection for each call sees what the store has committed and nothing still inside a
    // transaction. It closes again on return, so it does not stand in the way of a later
    // reopening.
    auto db = Database::open(dbPath);
    EXPECT_TRUE(db.hasValue());
    auto s = (*db)->prepare(sql);
    EXPECT_TRUE(s.hasValue()) << (s ? "" : s.error().description().toStdString());
    QList<QStringList> rows;
    // The failure is already recorded above. Returning an empty list here avoids using a statement
    // that does not exist.
    if (!s)
        return rows;
    (*s)->bind(values);
    while (true) {
        auto row = (*s)->step();
        EXPECT_TRUE(row.hasValue());
        if (!row || !*row)
            break;
        QStringList cells;
        // NULL becomes a visible marker, so expectations can tell it from an empty string. A
        // missing thumb_path reads as <null>, while an empty ocr_text reads as "".
        for (int i = 0; i < (*s)->columnCount(); ++i)
            cells << (*s)->columnText(i).value_or(QStringLiteral("<null>"));
        rows << cells;
    }
    return rows;
}

QStringList previews(const QList<ClipItem>& items) {
    QStringList out;
    for (const ClipItem& item : items)
        out << item.preview;
    return out;
}

// A failed fetch gives one impossible preview instead of an empty list, so it cannot pass for a
// search without matches.
QStringList previewsOf(ClipStore& store, const QString& text, ClipFilter filter = ClipFilter::all,
                       int limit = 300) {
    auto items = store.fetch({text, filter, limit});
    EXPECT_TRUE(items.hasValue()) << (items ? "" : items.error().description().toStdString());
    return items ? previews(*items) : QStringList{QStringLiteral("<error>")};
}

// Returns -1 when the path cannot be examined, which equals no real mode, so a missing file fails
// the comparison instead of stopping the test.
int modeOf(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

// Distinct, increasing times keep list orders free of ties.
QDateTime at(int second) {
    // at(1) is one second after a fixed base time. Negative seconds are allowed and give times
    // before the base, which the random walk uses to move rows into the past.
    return QDateTime::fromMSecsSinceEpoch(1'700'000'000'000LL + qint64(second) * 1000, Qt::UTC);
}

} // namespace

// ---- schema and files ----

TEST(ClipStoreSchema, FreshStoreHasTheTablesIndexesVersionAndPrivateModes) {
    auto f = freshStore(QStringLiteral("fresh"));
    ASSERT_TRUE(f.store);
    const QString db = f.root + QStringLiteral("/clip.db");

    // The word notnull is quoted because it is also an operator in SQLite. The default column
    // holds the text of the default expression, which is why an empty string default is expected
    // as two single quotes and a missing default as <null>.
    const QList<QStringList> columns = query(
        db,
        QStringLiteral("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('clip_item')"));
    const QList<QStringList> expected = {
        {"id", "TEXT", "1", "<null>", "1"},         {"kind", "INTEGER", "1", "<null>", "0"},
        {"preview", "TEXT", "1", "''", "0"},        {"payload_path", "TEXT", "1", "<null>", "0"},
        {"thumb_path", "TEXT", "0", "<null>", "0"}, {"content_hash", "TEXT", "1", "<null>", "0"},
        {"byte_size", "INTEGER", "1", "0", "0"},    {"source_app", "TEXT", "0", "<null>", "0"},
        {"created_at", "REAL", "1", "<null>", "0"}, {"pinned", "INTEGER", "1", "0", "0"},
        {"ocr_text", "TEXT", "1", "''", "0"},
    };
    EXPECT_EQ(columns, expected);

    // sqlite_master keeps the CREATE statement as it was written, so these comparisons pin the
    // wording too, including the line break in the statement for the search table. Changing just
    // the spacing in the schema code makes them fail.
    const QList<QStringList> indexes =
        query(db, QStringLiteral("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND name IN "
                                 "('idx_clip_created', 'idx_clip_hash') ORDER BY name"));
    EXPECT_EQ(indexes,
              (QList<QStringList>{
                  {"idx_clip_created", "CREATE INDEX idx_clip_created ON clip_item(created_at DESC)"},
                  {"idx_clip_hash", "CREATE INDEX idx_clip_hash ON clip_item(content_hash)"}}));
    EXPECT_EQ(query(db, QStringLiteral("SELECT sql FROM sqlite_master WHERE name = 'clip_fts'")),
              (QList<QStringList>{{"CREATE VIRTUAL TABLE clip_fts\nUSING fts5(item_id UNINDEXED, preview, "
                                   "ocr_text, tokenize='trigram')"}}));
    EXPECT_EQ(query(db, QStringLiteral("PRAGMA user_version")), (QList<QStringList>{{"3"}}));
    // Write-ahead logging is recorded in the database file itself, so a connection that sets
    // nothing still reports it.
    EXPECT_EQ(query(db, QStringLiteral("PRAGMA journal_mode")), (QList<QStringList>{{"wal"}}));

    EXPECT_TRUE(QFileInfo(f.root + QStringLiteral("/blobs")).isDir());
    EXPECT_EQ(modeOf(f.root), 0700);
    EXPECT_EQ(modeOf(f.root + QStringLiteral("/blobs")), 0700);
    EXPECT_EQ(modeOf(db), 0600);
    // The insert makes sure a log file exists. The log holds clip contents just as the database
    // does, so it needs the same private mode.
    ASSERT_TRUE(f.store->insert(textClip(QStringLiteral("wal companion")), std::nullopt).hasValue());
    EXPECT_EQ(modeOf(db + QStringLiteral("-wal")), 0600);
}

TEST(ClipStoreSchema, OpeningWhereTheFolderIsAFileFailsWithTheFileError) {
    // A plain file takes the name the store wants for its folder, so creating the folder fails
    // before a database is involved. That is why the error must hold a FileError and name the
    // path.
    const QString root = TestEnvironment::makeFolder(QStringLiteral("blocked")) + QStringLiteral("/Larkspan");
    QFile file(root);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    auto store = ClipStore::open(root);
    ASSERT_FALSE(store.hasValue());
    EXPECT_TRUE(std::holds_alternative<FileError>(store.error().error));
    EXPECT_TRUE(store.error().description().contains(root)) << store.error().description().toStdString();
}

TEST(ClipStoreSchema, UnreadableDatabaseIsKeptUnwrittenAndANewHistoryBegins) {
    const QString root = TestEnvironment::makeFolder(QStringLiteral("garbage"));
    QFile file(root + QStringLiteral("/clip.db"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Two pages' worth of a single letter has no SQLite header, so the file cannot be read as a
    // database at all.
    file.write(QByteArray(8192, 'x'));
    file.close();
    auto store = ClipStore::open(root);
    ASSERT_TRUE(store.hasValue()) << store.error().description().toStdString();
    // Opening succeeds here, so recovery is the sign that the old file was put aside. It carries
    // the path where that file is now.
    const auto& recovery = (*store)->recovery();
    ASSERT_TRUE(recovery);
    QFile kept(recovery->keptDatabase);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    // The comparison covers the whole content, so a write to the old file before it was put aside
    // would be noticed.
    EXPECT_EQ(kept.readAll(), QByteArray(8192, 'x'));
    EXPECT_EQ((*store)->usage().items, 0);
}

// ---- migration fixtures ----

namespace {

// The name also becomes part of the folder name and the test name, so it must be unique and made
// of letters, digits or underscores. The two lists are in list order: pinned rows first, then
// newest first.
struct MigrationCase {
    std::string name;
    std::string setup;    // SQL run on an empty database before the store opens it
    std::string version;  // user_version afterwards
    QStringList found;    // previews found by searching "stale" (3+ characters, the search table)
    QStringList foundOCR; // by searching "scanned"
};

// The table before ocr_text was added. B is both pinned and newer, so it comes first in the list
// by either rule. There is no search table here; the case that uses this text appends an old one
// without the ocr_text column.
const char* kItemTableV2 =
    "CREATE TABLE clip_item (id TEXT PRIMARY KEY NOT NULL, kind INTEGER NOT NULL, preview TEXT NOT NULL "
    "DEFAULT '', "
    "payload_path TEXT NOT NULL, thumb_path TEXT, content_hash TEXT NOT NULL, byte_size INTEGER NOT NULL "
    "DEFAULT 0, "
    "source_app TEXT, created_at REAL NOT NULL, pinned INTEGER NOT NULL DEFAULT 0);"
    "INSERT INTO clip_item VALUES ('A', 0, 'stale alpha', '/p/a.clip', NULL, 'ha', 1, NULL, 100, 0);"
    "INSERT INTO clip_item VALUES ('B', 1, 'stale beta', '/p/b.clip', NULL, 'hb', 1, 'app', 200, 1);";

// Just B has a search entry, and its recognised text appears nowhere in the rows. Left alone,
// "stale" and "scanned" both find B. After a rebuild "stale" would find A as well, and "scanned"
// would find A instead of B. A is newer than B here, but B is pinned.
const char* kItemTableV3 =
    "CREATE TABLE clip_item (id TEXT PRIMARY KEY NOT NULL, kind INTEGER NOT NULL, preview TEXT NOT NULL "
    "DEFAULT '', "
    "payload_path TEXT NOT NULL, thumb_path TEXT, content_hash TEXT NOT NULL, byte_size INTEGER NOT NULL "
    "DEFAULT 0, "
    "source_app TEXT, created_at REAL NOT NULL, pinned INTEGER NOT NULL DEFAULT 0, ocr_text TEXT NOT NULL "
    "DEFAULT '');"
    "INSERT INTO clip_item VALUES ('A', 0, 'stale alpha', '/p/a.clip', NULL, 'ha', 1, NULL, 300, 0, 'scanned "
    "words');"
    "INSERT INTO clip_item VALUES ('B', 1, 'stale beta', '/p/b.clip', NULL, 'hb', 1, 'app', 200, 1, '');"
    "CREATE VIRTUAL TABLE clip_fts USING fts5(item_id UNINDEXED, preview, ocr_text, tokenize='trigram');"
    // The search table deliberately differs from the rows: a rebuild would show.
    "INSERT INTO clip_fts(item_id, preview, ocr_text) VALUES ('B', 'stale beta', 'scanned only in index');";

} // namespace

class ClipStoreMigration : public ::testing::TestWithParam<MigrationCase> {};

TEST_P(ClipStoreMigration, BringsEveryDatabaseToTheCurrentSchema) {
    const MigrationCase& c = GetParam();
    const QString root =
        TestEnvironment::makeFolder(QStringLiteral("migrate-") + QString::fromStdString(c.name));
    {
        // The inner scope closes this connection before the store opens the file. In the fresh
        // case no SQL runs, so the store meets a database without tables.
        auto db = Database::open(root + QStringLiteral("/clip.db"));
        ASSERT_TRUE(db.hasValue());
        if (!c.setup.empty())
            ASSERT_TRUE((*db)->execute(QString::fromStdString(c.setup)).hasValue());
    }
    auto store = openStore(root);
    ASSERT_TRUE(store);
    const QString db = root + QStringLiteral("/clip.db");
    EXPECT_EQ(query(db, QStringLiteral("PRAGMA user_version")),
              (QList<QStringList>{{QString::fromStdString(c.version)}}));
    // A count of one proves that the column is there after migrating version 2 and was not added a
    // second time to the databases that already had it.
    EXPECT_EQ(query(db, QStringLiteral(
                            "SELECT COUNT(*) FROM pragma_table_info('clip_item') WHERE name = 'ocr_text'")),
              (QList<QStringList>{{"1"}}));
    EXPECT_EQ(previewsOf(*store, QStringLiteral("stale")), c.found);
    EXPECT_EQ(previewsOf(*store, QStringLiteral("scanned")), c.foundOCR);
    // Reopening changes nothing.
    store.reset();
    // The first store is gone by now, so this is a full opening that reads the version written
    // before. A migration that forgot to record its version would run again here.
    store = openStore(root);
    ASSERT_TRUE(store);
    EXPECT_EQ(previewsOf(*store, QStringLiteral("stale")), c.found);
}

// Version 2 must find both rows by "stale", which needs a search table filled from the rows, and
// nothing by "scanned", since that database had no recognised text. Version 4 must still say 4
// afterwards: the store opens a newer database without writing its own number over it.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, ClipStoreMigration,
    ::testing::Values(MigrationCase{"fresh", "", "3", {}, {}},
                      // Version 2 without ocr_text and with an old search table: column added, table rebuilt.
                      MigrationCase{"v2",
                                    (std::string(kItemTableV2) +
                                     "CREATE VIRTUAL TABLE clip_fts USING fts5(item_id UNINDEXED, preview);"
                                     "PRAGMA user_version = 2;"),
                                    "3",
                                    {"stale beta", "stale alpha"},
                                    {}},
                      // Version 3 is left as it is: the search table is not rebuilt.
                      MigrationCase{"v3",
                                    std::string(kItemTableV3) + "PRAGMA user_version = 3;",
                                    "3",
                                    {"stale beta"},
                                    {"stale beta"}},
                      // A newer version is accepted as it is.
                      MigrationCase{"v4",
                                    std::string(kItemTableV3) + "PRAGMA user_version = 4;",
                                    "4",
                                    {"stale beta"},
                                    {"stale beta"}}),
    [](const auto& info) { return info.param.name; });

// ---- search ----

namespace {

// The name goes into the test name and into the folder of the copied store, so it has to be unique
// and free of spaces and punctuation.
struct SearchCase {
    const char* name;
    QString text;
    ClipFilter filter;
    QStringList expected; // newest first, pinned first
};

// Oldest first; "pinned:" rows get pinned. The last one is the newest.
const QStringList kRows = {
    QStringLiteral("abc def"),     QStringLiteral("a%b percent"),    QStringLiteral("a_b underscore"),
    QStringLiteral("xyz plain"),   QStringLiteral("中文测试内容"),   QStringLiteral("只有中文"),
    QStringLiteral("😀😀 smile"),    QStringLiteral("say \"hi\" now"), QStringLiteral("NEAR(x) text"),
    QStringLiteral("col:x value"), QStringLiteral("-x minus"),       QStringLiteral("star* glob"),
    QStringLiteral("a OR b gate"), QStringLiteral("back\\slash"),    QStringLiteral("pinned: abc pinned"),
};

} // namespace

class ClipStoreSearch : public ::testing::TestWithParam<SearchCase> {
protected:
    // Runs once for the whole suite. The store closes at the end, and later cases open the same
    // files again, so a case must not change the rows under s_root.
    static void SetUpTestSuite() {
        s_root = TestEnvironment::makeFolder(QStringLiteral("search"));
        auto store = openStore(s_root);
        ASSERT_TRUE(store);
        int second = 0;
        for (const QString& preview : kRows) {
            auto item = store->insert(textClip(preview), std::nullopt);
            ASSERT_TRUE(item.hasValue());
            // Insertion dates a row with the current time, and rows stored within one moment could
            // tie. Counting up from at(1) makes the order in kRows the order of age.
            ASSERT_TRUE(store->markUsed(item->id, at(++second)).hasValue());
            if (preview.startsWith(QStringLiteral("pinned:")))
                ASSERT_TRUE(store->setPinned(true, item->id).hasValue());
            // One row gets recognised text, with spaces and a line break around it. Its words are
            // not in any preview, so finding this row by them proves that the second search column
            // is used.
            if (preview == QStringLiteral("xyz plain"))
                ASSERT_TRUE(
                    store->updateOCRText(QStringLiteral("  recognised 识别文字 \n"), item->id).hasValue());
        }
        // Stored last and dated at(16), after the 15 text rows, so the image is the newest. The
        // pinned row still goes above it in an unfiltered list.
        auto image = store->insert(imageClip(QByteArray("png-bytes")), std::nullopt);
        ASSERT_TRUE(image.hasValue());
        ASSERT_TRUE(store->markUsed(image->id, at(++second)).hasValue());
    }
    static QString s_root;
};
QString ClipStoreSearch::s_root;

TEST_P(ClipStoreSearch, FindsExactlyTheseRowsInOrder) {
    const SearchCase& c = GetParam();
    // Opens the shared store anew for the case, so the answers come from what was stored on disk
    // and not from anything remembered while inserting.
    auto store = openStore(s_root);
    ASSERT_TRUE(store);
    EXPECT_EQ(previewsOf(*store, c.text, c.filter), c.expected);
}

// The same answers from a search table whose rowids were not kept in step with the rows
// (as another writer may leave it): once re-keyed at opening, and once where that cannot
// be done (an item with two search rows).
TEST_P(ClipStoreSearch, SameRowsFromASearchTableWrittenByOthers) {
    const SearchCase& c = GetParam();
    const QString root =
        TestEnvironment::makeFolder(QStringLiteral("search-copy-") + QString::fromLatin1(c.name));
    const QString db = root + QStringLiteral("/clip.db");
    // Just the database file is copied, without a log beside it, so the rows must already be in
    // the main file. The blobs are left out because these checks look at lists and not at
    // payloads.
    ASSERT_TRUE(QFile::copy(s_root + QStringLiteral("/clip.db"), db));
    // Copies the entry with the lowest rowid to a new entry at the end and deletes the original.
    // Run twice on entries numbered 1 to 16, it turns 1 and 2 into 17 and 18, so two items no
    // longer share a rowid with their search entry.
    const QString moveFirst = QStringLiteral(
        "INSERT INTO clip_fts(item_id, preview, ocr_text) SELECT item_id, preview, ocr_text FROM clip_fts "
        "WHERE rowid = (SELECT MIN(rowid) FROM clip_fts);"
        "DELETE FROM clip_fts WHERE rowid = (SELECT MIN(rowid) FROM clip_fts);");
    {
        auto other = Database::open(db);
        ASSERT_TRUE(other.hasValue());
        ASSERT_TRUE((*other)->execute(moveFirst + moveFirst).hasValue());
    }
    auto store = openStore(root);
    ASSERT_TRUE(store);
    EXPECT_EQ(previewsOf(*store, c.text, c.filter), c.expected);
    // Counts items whose search entry has the same rowid and names the same id. Equality with the
    // number of items means that opening brought the moved entries back into step.
    EXPECT_EQ(
        query(db, QStringLiteral("SELECT COUNT(*) FROM clip_fts f JOIN clip_item i ON i.rowid = f.rowid "
                                 "AND i.id = f.item_id")),
        query(db, QStringLiteral("SELECT COUNT(*) FROM clip_item")));
    // Closed first, so that the duplicate entry below is met at an opening and not under a running
    // store.
    store.reset();
    {
        auto other = Database::open(db);
        ASSERT_TRUE(other.hasValue());
        ASSERT_TRUE((*other)
                        ->execute(QStringLiteral("INSERT INTO clip_fts(item_id, preview, ocr_text) "
                                                 "SELECT item_id, preview, ocr_text FROM clip_fts LIMIT 1;"))
                        .hasValue());
    }
    // One item now has two search entries, and both cannot take the item's rowid. The expected
    // lists stay the same, so the item must still be listed once and no other row may get lost.
    store = openStore(root);
    ASSERT_TRUE(store);
    EXPECT_EQ(previewsOf(*store, c.text, c.filter), c.expected);
}

// The trigram index needs at least three characters, so both shorter and longer texts are covered.
// Length is counted in characters: two emoji are four UTF-16 units but still a short text. The
// punctuation cases must match literally. As a wildcard, "a%" would also find "abc def", and
// "sta*" as a prefix would find "star* glob". Upper and lower case are treated alike, and text
// made of white space counts as no search, leaving just the filter.
INSTANTIATE_TEST_SUITE_P(
    Table, ClipStoreSearch,
    ::testing::Values(
        SearchCase{"AllNoText",
                   QString(),
                   ClipFilter::all,
                   {"pinned: abc pinned", "图片 2×2", "back\\slash", "a OR b gate", "star* glob", "-x minus",
                    "col:x value", "NEAR(x) text", "say \"hi\" now", "😀😀 smile", "只有中文", "中文测试内容",
                    "xyz plain", "a_b underscore", "a%b percent", "abc def"}},
        SearchCase{
            "OnlySpacesIsNoSearch", QStringLiteral("  \n "), ClipFilter::pinned, {"pinned: abc pinned"}},
        SearchCase{
            "TwoCharactersLike", QStringLiteral("ab"), ClipFilter::all, {"pinned: abc pinned", "abc def"}},
        SearchCase{"PercentIsLiteral", QStringLiteral("a%"), ClipFilter::all, {"a%b percent"}},
        SearchCase{"UnderscoreIsLiteral", QStringLiteral("a_"), ClipFilter::all, {"a_b underscore"}},
        SearchCase{"BackslashIsLiteral", QStringLiteral("k\\"), ClipFilter::all, {"back\\slash"}},
        SearchCase{
            "TwoChineseCharacters", QStringLiteral("中文"), ClipFilter::all, {"只有中文", "中文测试内容"}},
        SearchCase{"ThreeChineseCharacters", QStringLiteral("测试内"), ClipFilter::all, {"中文测试内容"}},
        SearchCase{"TwoEmojiAreTwoCharacters", QStringLiteral("😀😀"), ClipFilter::all, {"😀😀 smile"}},
        SearchCase{"ThreeCharactersTrigram",
                   QStringLiteral("abc"),
                   ClipFilter::all,
                   {"pinned: abc pinned", "abc def"}},
        SearchCase{
            "CaseInsensitive", QStringLiteral("ABC"), ClipFilter::text, {"pinned: abc pinned", "abc def"}},
        SearchCase{
            "PinnedFilterWithSearch", QStringLiteral("abc"), ClipFilter::pinned, {"pinned: abc pinned"}},
        SearchCase{"ImageFilter", QString(), ClipFilter::image, {"图片 2×2"}},
        SearchCase{"FileFilterEmpty", QString(), ClipFilter::file, {}},
        SearchCase{"RecognisedTextLong", QStringLiteral("recognised"), ClipFilter::all, {"xyz plain"}},
        SearchCase{"RecognisedTextShort", QStringLiteral("识别"), ClipFilter::all, {"xyz plain"}},
        SearchCase{"QuotesMatchLiterally", QStringLiteral("\"hi\""), ClipFilter::all, {"say \"hi\" now"}},
        SearchCase{"UnbalancedQuote", QStringLiteral("say \"h"), ClipFilter::all, {"say \"hi\" now"}},
        SearchCase{"OrIsNotAnOperator", QStringLiteral("a OR b"), ClipFilter::all, {"a OR b gate"}},
        SearchCase{"PhraseNotInAnyRow", QStringLiteral("OR xyz"), ClipFilter::all, {}},
        SearchCase{"NearIsLiteral", QStringLiteral("NEAR("), ClipFilter::all, {"NEAR(x) text"}},
        SearchCase{"MinusIsLiteral", QStringLiteral("-x m"), ClipFilter::all, {"-x minus"}},
        SearchCase{"ColumnFilterIsLiteral", QStringLiteral("col:x"), ClipFilter::all, {"col:x value"}},
        SearchCase{"StarIsLiteral", QStringLiteral("star*"), ClipFilter::all, {"star* glob"}},
        SearchCase{"StarPrefixDoesNotExpand", QStringLiteral("sta*"), ClipFilter::all, {}},
        SearchCase{
            "SqlLookingTextIsData", QStringLiteral("'); DROP TABLE clip_item; --"), ClipFilter::all, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClipStoreFetch, LimitCountsPinnedRowsAndPinnedComeFirst) {
    auto f = freshStore(QStringLiteral("limit"));
    ASSERT_TRUE(f.store);
    QStringList ids;
    // Rows 0 to 5 get rising times, so row 5 is the newest. Pinning 1 and 3 below makes the order
    // of groups differ from the order of age.
    for (int i = 0; i < 6; ++i) {
        auto item = f.store->insert(textClip(QStringLiteral("row %1 common").arg(i)), std::nullopt);
        ASSERT_TRUE(item.hasValue());
        ASSERT_TRUE(f.store->markUsed(item->id, at(i)).hasValue());
        ids << item->id;
    }
    ASSERT_TRUE(f.store->setPinned(true, ids[1]).hasValue());
    ASSERT_TRUE(f.store->setPinned(true, ids[3]).hasValue());
    // No text, two characters and six characters: the store must apply the same order and limit
    // whether it lists, searches a short text or can use the trigram index. With limit 3 the two
    // pinned rows use up two places, leaving one for row 5.
    for (const QString& text : {QString(), QStringLiteral("co"), QStringLiteral("common")}) {
        EXPECT_EQ(previewsOf(*f.store, text, ClipFilter::all, 3),
                  (QStringList{"row 3 common", "row 1 common", "row 5 common"}))
            << text.toStdString();
        // With a single place the newest pinned row fills it, and no unpinned row is added on top
        // of the limit.
        EXPECT_EQ(previewsOf(*f.store, text, ClipFilter::all, 1), (QStringList{"row 3 common"}));
    }
    // Re-dating moves a row to the top of its group.
    ASSERT_TRUE(f.store->markUsed(ids[0], at(100)).hasValue());
    // Row 0 is now newer than everything else, yet it stands third: its new time moves it above
    // the other unpinned rows but not above the pinned ones.
    EXPECT_EQ(previewsOf(*f.store, QStringLiteral("common"), ClipFilter::all, 4),
              (QStringList{"row 3 common", "row 1 common", "row 0 common", "row 5 common"}));
}

TEST(ClipStoreFetch, ReadsOddValuesAsSpecified) {
    auto f = freshStore(QStringLiteral("odd"));
    ASSERT_TRUE(f.store);
    // Written by SQL to get values that insert would not produce: an unknown kind number, NULL in
    // the optional columns and defaults elsewhere. It has no search entry either, so it is fetched
    // without a text.
    ASSERT_TRUE(f.store->database()
                    .execute(QStringLiteral(
                        "INSERT INTO clip_item (id, kind, payload_path, content_hash, created_at) "
                        "VALUES ('X', 7, '/p', 'h', 12.5)"))
                    .hasValue());
    auto items = f.store->fetch({QString(), ClipFilter::all, 10});
    ASSERT_TRUE(items.hasValue());
    ASSERT_EQ(items->size(), 1);
    const ClipItem& item = items->first();
    EXPECT_EQ(item.kind, ClipKind::other);
    EXPECT_FALSE(item.thumbPath.has_value());
    EXPECT_FALSE(item.sourceApp.has_value());
    // created_at holds seconds with a fraction, so 12.5 must become 12500 milliseconds and not be
    // cut to whole seconds.
    EXPECT_EQ(item.createdAt.toMSecsSinceEpoch(), 12500);
    EXPECT_EQ(item.ocrText, QString());
    EXPECT_FALSE(item.pinned);
}

// ---- insert and duplicates ----

TEST(ClipStoreInsert, StoresRowSearchEntryPayloadAndThumbnail) {
    auto f = freshStore(QStringLiteral("insert"));
    ASSERT_TRUE(f.store);
    // The first byte is not valid as the start of UTF-8 text, so a payload that passed through a
    // string on its way to the file would come back changed.
    const CapturedClip clip = imageClip(QByteArray("\x89PNG data"));
    auto item = f.store->insert(clip, QStringLiteral("org.gnome.Nautilus"));
    ASSERT_TRUE(item.hasValue());
    EXPECT_EQ(item->payloadPath,
              f.root + QStringLiteral("/blobs/") + clip.contentHash + QStringLiteral(".clip"));
    EXPECT_EQ(item->thumbPath,
              f.root + QStringLiteral("/blobs/") + clip.contentHash + QStringLiteral(".thumb.png"));
    EXPECT_EQ(BlobStore::loadPayload(item->payloadPath), clip.entries);
    QFile thumb(*item->thumbPath);
    ASSERT_TRUE(thumb.open(QIODevice::ReadOnly));
    EXPECT_EQ(thumb.readAll(), *clip.thumbnailPNG);
    // The length of a UUID as text without braces: 32 hex digits and four hyphens.
    EXPECT_EQ(item->id.size(), 36);
    auto fetched = f.store->fetch({QString(), ClipFilter::all, 10});
    ASSERT_TRUE(fetched.hasValue());
    ASSERT_EQ(fetched->size(), 1);
    // The item that insert hands back must equal the row read later, so a caller can show it
    // without fetching the list again.
    EXPECT_EQ(fetched->first(), *item);
    EXPECT_EQ(query(f.root + QStringLiteral("/clip.db"),
                    QStringLiteral("SELECT item_id, preview, ocr_text FROM clip_fts")),
              (QList<QStringList>{{item->id, clip.preview, ""}}));
}

namespace {

// A missing source stands for a copy whose application is unknown. The first source, the second
// source and the age decide together whether the second copy refreshes the first row or makes a
// new one.
struct DuplicateCase {
    const char* name;
    std::optional<QString> firstSource;
    std::optional<QString> secondSource;
    int ageSeconds; // how long ago the first copy was taken
    int rows;       // rows afterwards
};

} // namespace

class ClipStoreDuplicate : public ::testing::TestWithParam<DuplicateCase> {};

TEST_P(ClipStoreDuplicate, RefreshesOnlyARecentCopyFromTheSameSource) {
    const DuplicateCase& c = GetParam();
    auto f = freshStore(QStringLiteral("dup-") + QString::fromLatin1(c.name));
    ASSERT_TRUE(f.store);
    const CapturedClip clip = textClip(QStringLiteral("same content"));
    auto first = f.store->insert(clip, c.firstSource);
    ASSERT_TRUE(first.hasValue());
    // Moves the first copy back in time instead of waiting, which keeps the six second case quick.
    // The same value later proves that a refresh gives the row a newer time.
    const QDateTime taken = QDateTime::currentDateTimeUtc().addSecs(-c.ageSeconds);
    ASSERT_TRUE(f.store->markUsed(first->id, taken).hasValue());
    // The missing file serves as a probe. After a refresh it must still be missing, and after a
    // new row it must be there again, written by the second insert under the same name.
    QFile::remove(first->payloadPath); // a refresh writes no file
    auto second = f.store->insert(clip, c.secondSource);
    ASSERT_TRUE(second.hasValue());
    auto rows = f.store->fetch({QString(), ClipFilter::all, 10});
    ASSERT_TRUE(rows.hasValue());
    EXPECT_EQ(rows->size(), c.rows);
    if (c.rows == 1) {
        EXPECT_EQ(second->id, first->id);
        EXPECT_GT(second->createdAt, taken);
        // The stored row must carry the new time as well, not just the item handed back.
        EXPECT_EQ(rows->first().createdAt, second->createdAt);
        EXPECT_FALSE(QFile::exists(first->payloadPath));
    } else {
        // A separate row for the same content has its own id but names the same payload file,
        // because the file name comes from the hash.
        EXPECT_NE(second->id, first->id);
        EXPECT_EQ(second->payloadPath, first->payloadPath); // shared file
        EXPECT_TRUE(QFile::exists(first->payloadPath));
    }
}

// Two missing sources must count as the same source, which a plain SQL comparison of NULL with
// NULL would not give. A known source followed by a missing one counts as different. The time
// window ends somewhere between the tested two and six seconds.
INSTANTIATE_TEST_SUITE_P(
    Table, ClipStoreDuplicate,
    ::testing::Values(DuplicateCase{"SameAppWithin5s", QStringLiteral("a"), QStringLiteral("a"), 2, 1},
                      DuplicateCase{"BothWithoutApp", std::nullopt, std::nullopt, 2, 1},
                      DuplicateCase{"OtherApp", QStringLiteral("a"), QStringLiteral("b"), 2, 2},
                      DuplicateCase{"AppThenNone", QStringLiteral("a"), std::nullopt, 2, 2},
                      DuplicateCase{"After5s", QStringLiteral("a"), QStringLiteral("a"), 6, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClipStoreInsert, OnlyTheNewestRecentDuplicateIsConsidered) {
    auto f = freshStore(QStringLiteral("dup-newest"));
    ASSERT_TRUE(f.store);
    const CapturedClip clip = textClip(QStringLiteral("twice"));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // The rows end up as "a" two seconds old and "b" one second old. The third copy comes from "a"
    // and would match the older row, but it is compared with the newest one, from "b", and so
    // becomes a third row.
    auto a = f.store->insert(clip, QStringLiteral("a"));
    ASSERT_TRUE(a.hasValue());
    ASSERT_TRUE(f.store->markUsed(a->id, now.addSecs(-2)).hasValue());
    auto b = f.store->insert(clip, QStringLiteral("b")); // newer, other app
    ASSERT_TRUE(b.hasValue());
    ASSERT_TRUE(f.store->markUsed(b->id, now.addSecs(-1)).hasValue());
    ASSERT_TRUE(f.store->insert(clip, QStringLiteral("a")).hasValue()); // compared with "b": new row
    auto rows = f.store->fetch({QString(), ClipFilter::all, 10});
    ASSERT_TRUE(rows.hasValue());
    EXPECT_EQ(rows->size(), 3);
}

// ---- retention ----

namespace {

// The fields describe the history to build, the limits to apply and the number of unpinned rows
// that must be left. Pinned rows are expected to survive in each case, so there is no field for
// them. The byte sizes are what setByteSize writes into the rows, not file sizes.
struct RetentionCase {
    const char* name;
    int pinned;
    int unpinned;
    int pinnedBytes;   // each
    int unpinnedBytes; // each
    int oldDays;       // the oldest `oldRows` unpinned rows are this many days old
    int oldRows;
    qint64 maxItems;
    qint64 maxDays;
    qint64 maxBytes;
    int keptUnpinned;     // the newest ones stay
    bool inSteps = false; // enforceRetentionInSteps instead of enforceRetention
};

// Runs a retention pass either way and waits until the files of the deleted rows are gone.
StoreResult<qint64> retainAndWait(ClipStore& store, qint64 maxItems, qint64 maxDays, qint64 maxBytes,
                                  bool inSteps) {
    // The direct call returns its count at once and uses the callback just for the files. The pass
    // in steps delivers its count through the callback, so the result stays empty until then.
    std::optional<StoreResult<qint64>> result;
    bool filesGone = false;
    if (inSteps) {
        store.enforceRetentionInSteps(maxItems, maxDays, maxBytes,
                                      [&](const StoreResult<qint64>& deleted, bool joined) {
                                          // joined tells that a request was merged into a pass
                                          // already running. None is running here, so it must be
                                          // false.
                                          EXPECT_FALSE(joined);
                                          result = deleted;
                                          filesGone = true;
                                      });
    } else {
        result = store.enforceRetention(maxItems, maxDays, maxBytes, [&] { filesGone = true; });
    }
    EXPECT_TRUE(Desktop::waitUntil([&] { return filesGone; }));
    // If the callback never came there is no count to return. An error takes its place, so the
    // caller's hasValue check fails instead of an empty optional being read.
    return result.value_or(StoreResult<qint64>(DatabaseError::step(QStringLiteral("no result"))));
}

} // namespace

namespace {

// Changes just the figure in the row; the files keep their real size. The size cases can then work
// with round totals that do not depend on how a payload is encoded.
void setByteSize(ClipStore& store, const QString& id, qint64 bytes) {
    auto s = store.database().prepare(QStringLiteral("UPDATE clip_item SET byte_size = ? WHERE id = ?"));
    ASSERT_TRUE(s.hasValue());
    ASSERT_TRUE((*s)->bind({bytes, id}).step().hasValue());
}

} // namespace

class ClipStoreRetention : public ::testing::TestWithParam<RetentionCase> {};

TEST_P(ClipStoreRetention, DeletesOldestUnpinnedRowsAndKeepsPinnedOnes) {
    const RetentionCase& c = GetParam();
    auto f = freshStore(QStringLiteral("ret-") + QString::fromLatin1(c.name));
    ASSERT_TRUE(f.store);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QStringList unpinnedIds; // oldest first
    // The running number at the end keeps the contents apart. Rows 0 and 26 both consist of the
    // letter a, and without the number they would have equal hashes, share a file and might be
    // merged as duplicates.
    for (int i = 0; i < c.unpinned; ++i) {
        auto item =
            f.store->insert(textClip(QStringLiteral("u%1").arg(i),
                                     QByteArray(c.unpinnedBytes, char('a' + i % 26)) + QByteArray::number(i)),
                            std::nullopt);
        ASSERT_TRUE(item.hasValue());
        // The first oldRows rows lie oldDays back and the others within the last seconds, both
        // rising with i, so row 0 is the oldest in either case. With 600 recent rows the times run
        // from 600 seconds ago to one second ago.
        const QDateTime when =
            i < c.oldRows ? now.addDays(-c.oldDays).addSecs(i) : now.addSecs(-c.unpinned + i);
        ASSERT_TRUE(f.store->markUsed(item->id, when).hasValue());
        setByteSize(*f.store, item->id, c.unpinnedBytes);
        unpinnedIds << item->id;
    }
    QStringList pinnedIds;
    for (int i = 0; i < c.pinned; ++i) {
        auto item = f.store->insert(textClip(QStringLiteral("p%1").arg(i)), std::nullopt);
        ASSERT_TRUE(item.hasValue());
        // 400 days is far beyond the 30 day limit of the table, so a pass that forgot to spare
        // pinned rows would delete them by age.
        ASSERT_TRUE(f.store->markUsed(item->id, now.addDays(-400)).hasValue()); // old, but pinned
        ASSERT_TRUE(f.store->setPinned(true, item->id).hasValue());
        setByteSize(*f.store, item->id, c.pinnedBytes);
        pinnedIds << item->id;
    }
    const auto deleted = retainAndWait(*f.store, c.maxItems, c.maxDays, c.maxBytes, c.inSteps);
    ASSERT_TRUE(deleted.hasValue());
    EXPECT_EQ(*deleted, c.unpinned - c.keptUnpinned);
    EXPECT_EQ(f.store->unpinnedCount(), c.keptUnpinned);

    // A limit of -1 lists everything, as a negative LIMIT does in SQLite.
    auto rows = f.store->fetch({QString(), ClipFilter::all, -1});
    ASSERT_TRUE(rows.hasValue());
    QStringList kept;
    for (const ClipItem& item : *rows)
        kept << item.id;
    for (const QString& id : pinnedIds)
        EXPECT_TRUE(kept.contains(id));
    // The newest keptUnpinned ids. With 600 rows and 500 kept, mid(100) skips the 100 oldest.
    const QStringList survivors = unpinnedIds.mid(c.unpinned - c.keptUnpinned);
    QStringList keptUnpinned = kept.mid(c.pinned);
    // fetch lists pinned rows first and then unpinned ones from new to old. The pinned part was
    // cut off above, and reversing the rest puts it in the oldest first order of survivors.
    std::reverse(keptUnpinned.begin(), keptUnpinned.end());
    EXPECT_EQ(keptUnpinned, survivors);
    EXPECT_EQ(f.store->usage().items, c.pinned + c.keptUnpinned);
    // Deleted rows left no search entries and no files.
    EXPECT_EQ(query(f.root + QStringLiteral("/clip.db"), QStringLiteral("SELECT COUNT(*) FROM clip_fts")),
              (QList<QStringList>{{QString::number(c.pinned + c.keptUnpinned)}}));
    // These are text clips with distinct contents and no thumbnail, so there must be exactly one
    // file per remaining row.
    EXPECT_EQ(QDir(f.root + QStringLiteral("/blobs")).entryList(QDir::Files).size(),
              c.pinned + c.keptUnpinned);
}

// The item limit counts unpinned rows alone: with zero allowed, both pinned rows stay. The size
// limit counts pinned rows too but cannot delete them. A total equal to the limit is still
// allowed. When age and count both apply, age goes first: of 10 rows the 4 old ones go, leaving 6,
// and the count limit then cuts those to 3.
INSTANTIATE_TEST_SUITE_P(
    Table, ClipStoreRetention,
    ::testing::Values(
        // 3 pinned and 600 unpinned, 500 allowed: the 100 oldest unpinned go.
        RetentionCase{"Count", 3, 600, 10, 10, 0, 0, 500, 30, 1 << 30, 500},
        RetentionCase{"CountZero", 2, 5, 10, 10, 0, 0, 0, 30, 1 << 30, 0},
        RetentionCase{"Age", 1, 10, 10, 10, 31, 4, 500, 30, 1 << 30, 6},
        RetentionCase{"AgeThenCount", 1, 10, 10, 10, 31, 4, 3, 30, 1 << 30, 3},
        // Total 1 pinned×100 + 10×10 = 200 > 150: the 5 oldest unpinned go (200 → 150).
        RetentionCase{"Size", 1, 10, 100, 10, 0, 0, 500, 30, 150, 5},
        RetentionCase{"SizeExact", 1, 10, 100, 10, 0, 0, 500, 30, 200, 10},
        // The pinned rows alone exceed the limit: every unpinned row goes, pinned stay.
        RetentionCase{"PinnedLargerThanLimit", 2, 8, 1000, 10, 0, 0, 500, 30, 500, 0},
        // Passes of several steps end where a single pass would.
        RetentionCase{"CountInSteps", 3, 700, 10, 10, 0, 0, 150, 30, 1 << 30, 150, true},
        RetentionCase{"AgeThenCountInSteps", 1, 600, 10, 10, 31, 250, 100, 30, 1 << 30, 100, true},
        // 1×100 + 600×10 = 6100 bytes, 1100 allowed: the 500 oldest go.
        RetentionCase{"SizeInSteps", 1, 600, 100, 10, 0, 0, 5000, 30, 1100, 100, true},
        RetentionCase{"NothingInSteps", 1, 10, 10, 10, 0, 0, 500, 30, 1 << 30, 10, true}),
    [](const auto& info) { return std::string(info.param.name); });

// One new clip larger than the size limit once took every unpinned row with it, itself last.
TEST(ClipStoreRetention, NewestRowAloneOverTheSizeLimitHasNothingDeletedForIt) {
    // The direct pass and the pass in steps must agree on this rule, so the whole story runs once
    // for each, in a folder of its own.
    for (const bool inSteps : {false, true}) {
        SCOPED_TRACE(inSteps);
        auto f = freshStore(QStringLiteral("ret-newest-too-large-%1").arg(inSteps));
        ASSERT_TRUE(f.store);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // Oldest first: five of 100 bytes, then one of 1000 with a limit of 500.
        QStringList ids;
        for (int i = 0; i < 7; ++i) {
            auto item = f.store->insert(textClip(QStringLiteral("r%1").arg(i)), std::nullopt);
            ASSERT_TRUE(item.hasValue());
            ASSERT_TRUE(f.store->markUsed(item->id, now.addSecs(-10 + i)).hasValue());
            setByteSize(*f.store, item->id, i == 5 ? 1000 : 100);
            ids << item->id;
            if (i == 5) {
                // Six rows add up to 5 × 100 + 1000 = 1500 bytes against a limit of 500. Deleting
                // the five older ones would still leave 1000, so the pass must delete nothing.
                const auto deleted = retainAndWait(*f.store, 500, 30, 500, inSteps);
                ASSERT_TRUE(deleted.hasValue());
                EXPECT_EQ(*deleted, 0);
                EXPECT_EQ(f.store->usage().items, 6);
            }
        }
        // A newer clip that fits makes room the usual way, oldest first: the large row goes too.
        const auto deleted = retainAndWait(*f.store, 500, 30, 500, inSteps);
        ASSERT_TRUE(deleted.hasValue());
        // The total is now 1600. Taking the five small rows leaves 1100, still over the limit, so
        // the large one goes as well and 100 remain. That makes six deleted and just the newest
        // clip kept.
        EXPECT_EQ(*deleted, 6);
        auto rows = f.store->fetch({QString(), ClipFilter::all, -1});
        ASSERT_TRUE(rows.hasValue());
        ASSERT_EQ(rows->size(), 1);
        EXPECT_EQ(rows->first().id, ids.last());
    }
}

// While a pass of several steps runs, the user pins a row it was about to delete, copies again
// a text whose row and file an earlier step took, and lowers the limit once more.
TEST(ClipStoreRetentionInSteps, WhatTheUserDoesDuringThePassIsKeptAndTheNewestLimitWins) {
    auto f = freshStore(QStringLiteral("steps-meanwhile"));
    ASSERT_TRUE(f.store);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QList<ClipItem> rows; // oldest first
    // The times run from 800 to 101 seconds ago, so whatever is stored during the pass is newer
    // than each of these rows.
    for (int i = 0; i < 700; ++i) {
        auto item = f.store->insert(textClip(QStringLiteral("s%1").arg(i)), std::nullopt);
        ASSERT_TRUE(item.hasValue());
        ASSERT_TRUE(f.store->markUsed(item->id, now.addSecs(-800 + i)).hasValue());
        rows << *item;
    }
    QList<std::pair<qint64, bool>> done;
    // Keeps the answers in the order they arrive, so the final comparison also checks which
    // request is told first. A failed pass is stored as -1, which cannot be mistaken for a count.
    const auto record = [&](const StoreResult<qint64>& deleted, bool joined) {
        EXPECT_TRUE(deleted.hasValue());
        done.append({deleted.hasValue() ? *deleted : -1, joined});
    };
    f.store->enforceRetentionInSteps(100, 30, 1 << 30, record);
    // The first step took the oldest rows at once; the rest follow.
    ASSERT_TRUE(done.isEmpty());
    // The first step runs inside the call itself, while the callback has not come yet. The exact
    // count shows that one step deletes retentionStepRows rows and then returns to the caller.
    EXPECT_EQ(f.store->usage().items, 700 - ClipStore::retentionStepRows);
    // With 100 allowed, rows 0 to 599 are due for deletion, so 599 is the last of them and has not
    // been reached. The pass must notice the pin instead of working from a list made at the start.
    ASSERT_TRUE(f.store->setPinned(true, rows[599].id).hasValue());
    // Row 0 was the oldest and went in the first step. The same text gets a new row, and its
    // payload has the same file name as the deleted one, so a late removal of the old file must
    // not take the new one away.
    const auto again = f.store->insert(textClip(QStringLiteral("s0")), std::nullopt);
    ASSERT_TRUE(again.hasValue());
    // This second request meets a running pass. It joins that pass with its lower limit, and its
    // own callback is marked as joined.
    f.store->enforceRetentionInSteps(50, 30, 1 << 30, record);

    ASSERT_TRUE(Desktop::waitUntil([&] { return done.size() == 2; }));
    // 50 unpinned stay (the copy again and the 49 newest) and the pinned one.
    const qint64 deleted = 700 + 1 - 51;
    // 701 rows existed in all and 51 stay, so 650 were deleted. Both callers are told the total of
    // the whole pass, the first request before the one that joined it.
    EXPECT_EQ(done, (QList<std::pair<qint64, bool>>{{deleted, false}, {deleted, true}}));
    auto kept = f.store->fetch({QString(), ClipFilter::all, -1});
    ASSERT_TRUE(kept.hasValue());
    ASSERT_EQ(kept->size(), 51);
    EXPECT_EQ(kept->first().id, rows[599].id);
    EXPECT_EQ(kept->at(1).id, again->id);
    // The new copy takes one of the 50 places, leaving 49 for the original rows. Those are 651 to
    // 699, so row 651 is the oldest one kept.
    EXPECT_EQ(kept->last().id, rows[651].id);
    EXPECT_EQ(BlobStore::loadPayload(again->payloadPath), textClip(QStringLiteral("s0")).entries);
    EXPECT_EQ(BlobStore::loadPayload(rows[599].payloadPath), textClip(QStringLiteral("s599")).entries);
    // One payload per remaining row. A missing file or one left behind by the pass would change
    // this number.
    EXPECT_EQ(QDir(f.root + QStringLiteral("/blobs")).entryList(QDir::Files).size(), 51);
    EXPECT_EQ(query(f.root + QStringLiteral("/clip.db"), QStringLiteral("SELECT COUNT(*) FROM clip_fts")),
              (QList<QStringList>{{QStringLiteral("51")}}));
}

// Deleting many rows outside the blobs folder's own files: a row that names a file elsewhere
// has that file left alone, whatever its name.
TEST(ClipStoreRetentionInSteps, FilesOutsideTheBlobsFolderAreNeverDeleted) {
    auto f = freshStore(QStringLiteral("steps-outside"));
    ASSERT_TRUE(f.store);
    const QString outside = TestEnvironment::makeFolder(QStringLiteral("steps-outside-files"));
    QStringList planted;
    for (int i = 0; i < 300; ++i) {
        // The row's own payload lies in the blobs folder as usual, so the pass has both files to
        // delete and a foreign path to leave alone in the same rows.
        auto item = f.store->insert(textClip(QStringLiteral("o%1").arg(i)), std::nullopt);
        ASSERT_TRUE(item.hasValue());
        ASSERT_TRUE(
            f.store->markUsed(item->id, QDateTime::currentDateTimeUtc().addSecs(-400 + i)).hasValue());
        // A hand-edited row: its thumbnail path points at a file of the same hashed name elsewhere.
        const QString foreign = outside + QLatin1Char('/') + item->contentHash + QStringLiteral(".thumb.png");
        QFile file(foreign);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not Larkspan's");
        file.close();
        planted << foreign;
        // Goes through the store's own connection, since insert would not store a path outside the
        // blobs folder.
        auto s =
            f.store->database().prepare(QStringLiteral("UPDATE clip_item SET thumb_path = ? WHERE id = ?"));
        ASSERT_TRUE(s.hasValue());
        ASSERT_TRUE((*s)->bind({foreign, item->id}).step().hasValue());
    }
    bool finished = false;
    f.store->enforceRetentionInSteps(50, 30, 1 << 30, [&](const StoreResult<qint64>& deleted, bool) {
        // 300 rows with 50 allowed. The rows themselves are deleted normally; just the foreign
        // files are spared.
        EXPECT_EQ(deleted.hasValue() ? *deleted : -1, 250);
        finished = true;
    });
    ASSERT_TRUE(Desktop::waitUntil([&] { return finished; }));
    for (const QString& path : planted)
        EXPECT_TRUE(QFile::exists(path)) << path.toStdString();
    // Text clips have no thumbnail of their own, so 50 payload files are left for the 50 remaining
    // rows.
    EXPECT_EQ(QDir(f.root + QStringLiteral("/blobs")).entryList(QDir::Files).size(), 50);
}

// ---- shared payload files ----

namespace {

// The ways in which one of two rows with equal content can disappear. The numeric value also goes
// into the folder name.
enum class Removal { removeOlder, removeNewer, retention };

} // namespace

class ClipStoreSharedFiles : public ::testing::TestWithParam<Removal> {};

TEST_P(ClipStoreSharedFiles, DeletingOneOfTwoEqualClipsKeepsTheOthersFiles) {
    auto f = freshStore(QStringLiteral("shared-%1").arg(int(GetParam())));
    ASSERT_TRUE(f.store);
    // An image clip, so that the two rows share a thumbnail as well as a payload.
    const CapturedClip clip = imageClip(QByteArray("same image twice"));
    auto older = f.store->insert(clip, QStringLiteral("a"));
    ASSERT_TRUE(older.hasValue());
    // 40 days back serves two purposes: the second insert cannot be taken for a refresh of this
    // row, and the 30 day limit in the retention case deletes this row alone.
    ASSERT_TRUE(f.store->markUsed(older->id, QDateTime::currentDateTimeUtc().addDays(-40)).hasValue());
    auto newer = f.store->insert(clip, QStringLiteral("b"));
    ASSERT_TRUE(newer.hasValue());
    ASSERT_EQ(older->payloadPath, newer->payloadPath);
    ASSERT_EQ(older->thumbPath, newer->thumbPath);

    ClipItem gone = *older;
    ClipItem stays = *newer;
    switch (GetParam()) {
    case Removal::removeOlder:
        ASSERT_TRUE(f.store->remove(older->id).hasValue());
        break;
    case Removal::removeNewer:
        ASSERT_TRUE(f.store->remove(newer->id).hasValue());
        // Removing the newer row turns the roles around, so the checks after the switch can use
        // stays for whichever row is left.
        std::swap(gone, stays);
        break;
    case Removal::retention:
        ASSERT_TRUE(f.store->enforceRetention(500, 30, 1 << 30).hasValue());
        break;
    }
    EXPECT_EQ(BlobStore::loadPayload(stays.payloadPath), clip.entries);
    EXPECT_TRUE(QFile::exists(*stays.thumbPath));
    auto rows = f.store->fetch({QString(), ClipFilter::all, 10});
    ASSERT_TRUE(rows.hasValue());
    ASSERT_EQ(rows->size(), 1);
    EXPECT_EQ(rows->first().id, stays.id);

    // The last row that names the files takes them along.
    ASSERT_TRUE(f.store->remove(stays.id).hasValue());
    // With the second row gone no row names the files any more, so both must be deleted. Keeping
    // them in the first removal must not mean keeping them for good.
    EXPECT_FALSE(QFile::exists(stays.payloadPath));
    EXPECT_FALSE(QFile::exists(*stays.thumbPath));
}

INSTANTIATE_TEST_SUITE_P(Table, ClipStoreSharedFiles,
                         ::testing::Values(Removal::removeOlder, Removal::removeNewer, Removal::retention));

// ---- clips stored in order, large files written off the main thread ----

namespace {

// The payload has exactly the threshold size, and the tests below see such a clip finished later,
// not during the call.
CapturedClip largeImageClip(char fill) {
    return imageClip(QByteArray(ClipStore::backgroundWriteBytes, fill));
}

// Stores clips through insertInOrder and keeps what each done was told.
struct InOrder {
    // Just add uses the store. After the store is gone the collected results can still be read,
    // which the closing test relies on.
    ClipStore& store;
    QList<StoreResult<ClipItem>> results;

    // The callback holds a pointer to this object, so the object must stay where it is until the
    // clips it added have been answered or the store is gone.
    void add(const CapturedClip& clip, const std::optional<QString>& source) {
        store.insertInOrder(clip, source, [this](const StoreResult<ClipItem>& r) { results.append(r); });
    }
    // Runs the event loop while waiting, since the answers for background writes are delivered
    // there. It accepts more results than asked for, so tests compare the exact list afterwards.
    bool waitFor(int count) {
        return Desktop::waitUntil([&] { return results.size() >= count; });
    }
    // A failed insert appears as a marker at its place in the sequence, so the list shows both the
    // order and the outcome.
    QStringList previews() const {
        QStringList out;
        for (const auto& r : results)
            out << (r ? r->preview : QStringLiteral("<error>"));
        return out;
    }
};

} // namespace

TEST(ClipStoreInOrder, LargeClipIsFinishedLaterAndTheClipsBehindItWaitForIt) {
    auto f = freshStore(QStringLiteral("in-order"));
    ASSERT_TRUE(f.store);
    InOrder inserts{*f.store, {}};
    const CapturedClip large = largeImageClip('a');
    inserts.add(large, QStringLiteral("app"));
    // Small enough to be stored at once on its own, but it was copied after the large clip. It has
    // to wait its turn, or the two would be stored in the wrong order.
    inserts.add(textClip(QStringLiteral("small after")), QStringLiteral("app"));
    EXPECT_TRUE(inserts.results.isEmpty());
    ASSERT_TRUE(inserts.waitFor(2));
    // The answers arrive in the order of the calls, not in the order in which the work could have
    // been finished.
    EXPECT_EQ(inserts.previews(), (QStringList{large.preview, "small after"}));
    const ClipItem& item = *inserts.results.first();
    EXPECT_EQ(BlobStore::loadPayload(item.payloadPath), large.entries);
    ASSERT_TRUE(item.thumbPath);
    QFile thumbnail(*item.thumbPath);
    ASSERT_TRUE(thumbnail.open(QIODevice::ReadOnly));
    EXPECT_EQ(thumbnail.readAll(), *large.thumbnailPNG);
    EXPECT_EQ(f.store->usage().items, 2);
    // The figure is the sum of the three files on disk, so the files written in the background
    // must have been counted as well as the small one.
    EXPECT_EQ(f.store->usage().bytes, QFileInfo(item.payloadPath).size() + thumbnail.size() +
                                          QFileInfo(inserts.results.last()->payloadPath).size());
}

TEST(ClipStoreInOrder, TheSameLargeClipTwiceInARowIsOneRefreshedRow) {
    auto f = freshStore(QStringLiteral("in-order-twice"));
    ASSERT_TRUE(f.store);
    InOrder inserts{*f.store, {}};
    // The second call comes before the first clip has a row. It can be recognised as a repeat just
    // because it waits until the first is stored; compared too early, it would become a second
    // row.
    inserts.add(largeImageClip('b'), QStringLiteral("app"));
    inserts.add(largeImageClip('b'), QStringLiteral("app"));
    ASSERT_TRUE(inserts.waitFor(2));
    ASSERT_TRUE(inserts.results[0] && inserts.results[1]);
    // Both callers get an answer, and both answers name the same row.
    EXPECT_EQ(inserts.results[0]->id, inserts.results[1]->id);
    EXPECT_EQ(f.store->usage().items, 1);
}

class ClipStoreWhileWriting : public ::testing::TestWithParam<int> {};

// An older row with the same content is deleted while the new clip's files are being written.
TEST_P(ClipStoreWhileWriting, DeletingAnEqualOlderRowKeepsTheFilesOfTheClipBeingStored) {
    auto f = freshStore(QStringLiteral("while-writing-%1").arg(GetParam()));
    ASSERT_TRUE(f.store);
    const CapturedClip clip = largeImageClip('c');
    auto older = f.store->insert(clip, QStringLiteral("a"));
    ASSERT_TRUE(older.hasValue());
    // Old enough that the clip from "b" cannot be a refresh and that the 30 day limit in the
    // second case deletes this row.
    ASSERT_TRUE(f.store->markUsed(older->id, QDateTime::currentDateTimeUtc().addDays(-40)).hasValue());
    InOrder inserts{*f.store, {}};
    inserts.add(clip, QStringLiteral("b"));
    // No answer yet means the new clip is still under way when the older row is deleted. Otherwise
    // this test would repeat the one for shared files.
    ASSERT_TRUE(inserts.results.isEmpty());
    switch (GetParam()) {
    case 0:
        // At this moment the row being deleted may be the one row that names the files. The store
        // must also count the clip it is still writing, or it would delete files that are needed a
        // moment later.
        ASSERT_TRUE(f.store->remove(older->id).hasValue());
        break;
    case 1:
        ASSERT_TRUE(f.store->enforceRetention(500, 30, 1 << 30).hasValue());
        break;
    case 2:
        // Clearing the history applies to the rows present at the call. The clip still being
        // written is expected to be stored afterwards.
        ASSERT_TRUE(f.store->removeAll().hasValue());
        break;
    }
    ASSERT_TRUE(inserts.waitFor(1));
    ASSERT_TRUE(inserts.results.first().hasValue());
    const ClipItem& stored = *inserts.results.first();
    EXPECT_EQ(BlobStore::loadPayload(stored.payloadPath), clip.entries);
    EXPECT_TRUE(QFile::exists(*stored.thumbPath));
    // The older row is gone and the new one is there, so exactly one image is listed in each of
    // the three cases.
    EXPECT_EQ(previewsOf(*f.store, QString()), (QStringList{clip.preview}));
}

INSTANTIATE_TEST_SUITE_P(Removals, ClipStoreWhileWriting, ::testing::Values(0, 1, 2), [](const auto& info) {
    return std::string(info.param == 0 ? "Remove" : info.param == 1 ? "Retention" : "RemoveAll");
});

TEST(ClipStoreInOrder, ClipsStillPendingWhenTheStoreGoesAreStored) {
    auto f = freshStore(QStringLiteral("in-order-closing"));
    ASSERT_TRUE(f.store);
    InOrder inserts{*f.store, {}};
    inserts.add(largeImageClip('d'), QStringLiteral("app"));
    inserts.add(textClip(QStringLiteral("waiting")), QStringLiteral("app"));
    // Closing the store while a large clip is being written and another waits behind it must store
    // both before the store is gone.
    f.store.reset();
    // Gives an answer still queued in the event loop the chance to arrive, so the empty list below
    // means that no callback runs once the store is gone.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_TRUE(inserts.results.isEmpty());
    auto reopened = openStore(f.root);
    ASSERT_TRUE(reopened);
    QStringList stored = previewsOf(*reopened, QString());
    // The two clips may have nearly the same time, and this test is about their presence, so the
    // order is taken out of the comparison.
    stored.sort();
    EXPECT_EQ(stored, (QStringList{"waiting", "图片 2×2"}));
}

// ---- the other operations ----

TEST(ClipStoreOperations, RecognisedTextIsTrimmedAndEmptyChangesNothing) {
    auto f = freshStore(QStringLiteral("ocr"));
    ASSERT_TRUE(f.store);
    auto item = f.store->insert(imageClip(QByteArray("ocr image")), std::nullopt);
    ASSERT_TRUE(item.hasValue());
    ASSERT_TRUE(f.store->updateOCRText(QStringLiteral("  发票 invoice 2026 \n"), item->id).hasValue());
    // White space alone is no recognised text. It must leave the text from the line before in
    // place rather than clear it.
    ASSERT_TRUE(f.store->updateOCRText(QStringLiteral(" \n\t "), item->id).hasValue());
    // An unknown id counts as success, so text that arrives after its clip was deleted causes no
    // error.
    ASSERT_TRUE(f.store->updateOCRText(QStringLiteral("text"), QStringLiteral("no-such-id")).hasValue());
    auto rows = f.store->fetch({QStringLiteral("invoice"), ClipFilter::image, 10});
    ASSERT_TRUE(rows.hasValue());
    ASSERT_EQ(rows->size(), 1);
    EXPECT_EQ(rows->first().ocrText, QStringLiteral("发票 invoice 2026"));
    // The single entry shows that the trimmed text went into the search table too, and that the
    // update replaced the entry instead of adding another.
    EXPECT_EQ(query(f.root + QStringLiteral("/clip.db"), QStringLiteral("SELECT ocr_text FROM clip_fts")),
              (QList<QStringList>{{"发票 invoice 2026"}}));
}

TEST(ClipStoreOperations, UsageIsTheLargerOfRowSizesAndFolderSize) {
    auto f = freshStore(QStringLiteral("usage"));
    ASSERT_TRUE(f.store);
    EXPECT_EQ(f.store->usage().items, 0);
    EXPECT_EQ(f.store->usage().bytes, 0);
    auto item = f.store->insert(imageClip(QByteArray(5000, 'i')), std::nullopt);
    ASSERT_TRUE(item.hasValue());
    // An empty store reports zero, so these two files are the whole content of the folder.
    const qint64 folder = QFileInfo(item->payloadPath).size() + QFileInfo(*item->thumbPath).size();
    EXPECT_EQ(f.store->usage().items, 1);
    EXPECT_EQ(f.store->usage().bytes, folder); // the files are larger than byte_size
    // Raises the sum of the row sizes far above the few thousand bytes on disk, so the other of
    // the two figures must now be reported.
    ASSERT_TRUE(
        f.store->database().execute(QStringLiteral("UPDATE clip_item SET byte_size = 1000000")).hasValue());
    EXPECT_EQ(f.store->usage().bytes, 1000000);
}

TEST(ClipStoreOperations, RemoveAllDeletesEveryRowEntryAndFile) {
    auto f = freshStore(QStringLiteral("removeall"));
    ASSERT_TRUE(f.store);
    auto a = f.store->insert(textClip(QStringLiteral("first")), std::nullopt);
    auto b = f.store->insert(imageClip(QByteArray("img")), std::nullopt);
    ASSERT_TRUE(a.hasValue() && b.hasValue());
    // Retention spares pinned rows, but clearing the history must take this one as well.
    ASSERT_TRUE(f.store->setPinned(true, b->id).hasValue());
    ASSERT_TRUE(f.store->removeAll().hasValue());
    EXPECT_EQ(f.store->usage().items, 0);
    EXPECT_EQ(query(f.root + QStringLiteral("/clip.db"), QStringLiteral("SELECT COUNT(*) FROM clip_fts")),
              (QList<QStringList>{{"0"}}));
    EXPECT_TRUE(QDir(f.root + QStringLiteral("/blobs")).entryList(QDir::Files).isEmpty());
    // The store goes on working.
    ASSERT_TRUE(f.store->insert(textClip(QStringLiteral("after clearing")), std::nullopt).hasValue());
    EXPECT_EQ(previewsOf(*f.store, QStringLiteral("clearing")), (QStringList{"after clearing"}));

    // A long history's files go off the caller's thread, all but those of a clip stored since.
    for (int i = 0; i < int(ClipStore::backgroundRemovalFiles) * 2; ++i)
        ASSERT_TRUE(f.store->insert(imageClip(QByteArray::number(i)), std::nullopt).hasValue());
    // The loop stored twice backgroundRemovalFiles clips with two files each, which is enough to
    // have the deletion done in the background.
    ASSERT_TRUE(f.store->removeAll().hasValue());
    // If the loop got past seven, this content was among the images just cleared, so its files
    // have names that are still queued for deletion. The new row must keep them even so.
    auto kept = f.store->insert(imageClip(QByteArray::number(7)), std::nullopt);
    ASSERT_TRUE(kept.hasValue());
    const QDir blobs(f.root + QStringLiteral("/blobs"));
    // Two files must be left, the payload and thumbnail of the clip stored last. The wait is
    // needed because removeAll returns before the background deletion is done.
    ASSERT_TRUE(QTest::qWaitFor([&] { return blobs.entryList(QDir::Files).size() == 2; }, 5000))
        << blobs.entryList(QDir::Files).join(u' ').toStdString();
    EXPECT_EQ(BlobStore::loadPayload(kept->payloadPath), imageClip(QByteArray::number(7)).entries);
    EXPECT_TRUE(QFile::exists(*kept->thumbPath));
}

// A copied store once deleted the files of the copy it came from and could not paste its rows.
TEST(ClipStoreOperations, CopiedStoreUsesItsOwnFilesAndNeverTouchesTheOriginal) {
    const QString original = TestEnvironment::makeFolder(QStringLiteral("copied-from"));
    {
        // The scope closes the store before the folder is copied, so the copy is taken from files
        // that are no longer being written.
        auto store = openStore(original);
        ASSERT_TRUE(store);
        for (int i = 0; i < 4; ++i)
            ASSERT_TRUE(store->insert(textClip(QStringLiteral("copied %1").arg(i)), std::nullopt));
        ASSERT_TRUE(store->insert(imageClip("png-bytes"), std::nullopt));
    }
    const QString copy = TestEnvironment::home() + QStringLiteral("/copied-to");
    // cp would place the folder inside an existing target instead of creating it under this name,
    // so remains of an earlier run have to go first.
    QDir(copy).removeRecursively();
    ASSERT_EQ(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), original, copy}), 0);
    // File names with their contents, so the comparison at the end notices a changed file as well
    // as a missing or added one.
    QMap<QString, QByteArray> before;
    for (const QFileInfo& file : QDir(original + QStringLiteral("/blobs")).entryInfoList(QDir::Files)) {
        QFile f(file.filePath());
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        before.insert(file.fileName(), f.readAll());
    }

    auto store = openStore(copy);
    ASSERT_TRUE(store);
    auto rows = store->fetch({QString(), ClipFilter::all, 300});
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 5);
    for (const ClipItem& item : *rows) {
        // The copied database was written while the files lay in the original folder. The rows
        // must name files of the folder the store was opened from.
        EXPECT_TRUE(item.payloadPath.startsWith(copy + QStringLiteral("/blobs/")))
            << item.payloadPath.toStdString();
        EXPECT_FALSE(BlobStore::loadPayload(item.payloadPath).isEmpty());
        if (item.thumbPath)
            EXPECT_TRUE(item.thumbPath->startsWith(copy + QStringLiteral("/blobs/")));
    }
    // The image (payload and thumbnail) and the newest text stay.
    ASSERT_TRUE(store->enforceRetention(2, 30, 1 << 30));
    // Two rows stay. The image has two files and the text has one, which makes three.
    EXPECT_EQ(QDir(copy + QStringLiteral("/blobs")).entryList(QDir::Files).size(), 3);
    ASSERT_TRUE(store->removeAll());
    EXPECT_TRUE(QDir(copy + QStringLiteral("/blobs")).entryList(QDir::Files).isEmpty());

    QMap<QString, QByteArray> after;
    for (const QFileInfo& file : QDir(original + QStringLiteral("/blobs")).entryInfoList(QDir::Files)) {
        QFile f(file.filePath());
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        after.insert(file.fileName(), f.readAll());
    }
    EXPECT_EQ(after, before);
    // Four texts with one file each and one image with two. This also keeps two empty snapshots
    // from passing as equal.
    EXPECT_EQ(before.size(), 6);
}

TEST(ClipStoreOperations, RemoveOfUnknownIdDoesNothing) {
    auto f = freshStore(QStringLiteral("remove-unknown"));
    ASSERT_TRUE(f.store);
    ASSERT_TRUE(f.store->insert(textClip(QStringLiteral("stay")), std::nullopt).hasValue());
    // Success without effect, so a second request to delete the same clip is not an error.
    ASSERT_TRUE(f.store->remove(QStringLiteral("nope")).hasValue());
    EXPECT_EQ(f.store->usage().items, 1);
}

// ---- the default root and the legacy folder ----

TEST(ClipStoreDefaultRoot, RepointsPathsLeftInTheLegacyFolder) {
    // This test works in the default location that AppPaths reports, because the call under test
    // is open without a root.
    const QString parent = AppPaths::applicationSupportParent();
    const QString root = AppPaths::applicationSupport();
    const QString legacy = parent + QStringLiteral("/Wrenfold/");
    const QString current = root + QLatin1Char('/');
    ASSERT_TRUE(QDir().mkpath(root));
    {
        auto db = Database::open(root + QStringLiteral("/clip.db"));
        ASSERT_TRUE(db.hasValue());
        // The table already has the current columns, so the change of paths is what this test adds
        // to the migration tests. user_version is not set here.
        auto s = (*db)->prepare(QStringLiteral("CREATE TABLE clip_item (id TEXT PRIMARY KEY NOT NULL, kind "
                                               "INTEGER NOT NULL, preview TEXT NOT NULL DEFAULT '', "
                                               "payload_path TEXT NOT NULL, thumb_path TEXT, content_hash "
                                               "TEXT NOT NULL, byte_size INTEGER NOT NULL DEFAULT 0, "
                                               "source_app TEXT, created_at REAL NOT NULL, pinned INTEGER "
                                               "NOT NULL DEFAULT 0, ocr_text TEXT NOT NULL DEFAULT '')"));
        ASSERT_TRUE(s.hasValue() && (*s)->step().hasValue());
        // One statement serves three rows. A has both paths in the legacy folder, B has no
        // thumbnail, and C contains the legacy path in the middle of a longer one. C must stay as
        // it is, so just a match at the beginning may be replaced.
        auto insert =
            (*db)->prepare(QStringLiteral("INSERT INTO clip_item (id, kind, payload_path, thumb_path, "
                                          "content_hash, created_at) VALUES (?, 0, ?, ?, 'h', 1)"));
        ASSERT_TRUE(insert.hasValue());
        ASSERT_TRUE((*insert)
                        ->bind({QStringLiteral("A"), legacy + "blobs/h.clip", legacy + "blobs/h.thumb.png"})
                        .step()
                        .hasValue());
        ASSERT_TRUE((*insert)
                        ->bind({QStringLiteral("B"), legacy + "blobs/g.clip", std::monostate{}})
                        .step()
                        .hasValue());
        ASSERT_TRUE((*insert)
                        ->bind({QStringLiteral("C"), QStringLiteral("/elsewhere/") + legacy + "x.clip",
                                std::monostate{}})
                        .step()
                        .hasValue());
    }
    {
        LogCapture log;
        auto store = ClipStore::open();
        ASSERT_TRUE(store.hasValue()) << store.error().description().toStdString();
        EXPECT_EQ((*store)->root(), root);
        // A missing thumbnail must remain NULL after the change and not turn into a path or an
        // empty string.
        EXPECT_EQ(query(root + QStringLiteral("/clip.db"),
                        QStringLiteral("SELECT id, payload_path, thumb_path FROM clip_item ORDER BY id")),
                  (QList<QStringList>{{"A", current + "blobs/h.clip", current + "blobs/h.thumb.png"},
                                      {"B", current + "blobs/g.clip", "<null>"},
                                      {"C", QStringLiteral("/elsewhere/") + legacy + "x.clip", "<null>"}}));
        EXPECT_TRUE(log.contains(QStringLiteral("[Larkspan] 库内路径已对齐到 ") + current))
            << log.lines().join('\n').toStdString();
    }
    // Nothing left to repoint: no second log line.
    LogCapture again;
    auto reopened = ClipStore::open();
    ASSERT_TRUE(reopened.hasValue());
    // The capture must be empty altogether, so an opening that finds nothing to change has to be
    // silent.
    EXPECT_TRUE(again.lines().isEmpty());
}

// ---- searches against the plain query ----

namespace {

// The list query exactly as written for the history list, run on a second connection.
QStringList plainQuery(const QString& dbPath, const QString& text, ClipFilter filter, int limit) {
    // The condition that is true for each row lets the parts below be appended with AND, whichever
    // of them are present.
    QString sql = QStringLiteral(
        "SELECT id, kind, preview, payload_path, thumb_path, content_hash, byte_size, source_app, "
        "created_at, pinned, ocr_text FROM clip_item WHERE 1 = 1");
    std::vector<SQLValue> values;
    if (filter == ClipFilter::pinned)
        sql += QStringLiteral(" AND pinned = 1");
    // A filter without a set of kinds adds no condition. The placeholders and the values are
    // appended together, so their order matches when they are bound.
    if (const auto set = kinds(filter)) {
        QStringList marks;
        for (ClipKind kind : *set) {
            marks << QStringLiteral("?");
            values.push_back(qint64(rawValue(kind)));
        }
        sql += QStringLiteral(" AND kind IN (") + marks.join(QStringLiteral(", ")) + QLatin1Char(')');
    }
    // Quotes inside are doubled and the whole text is put in quotes, which makes it one literal
    // phrase for FTS5. The text say "h becomes "say ""h" and is not read as an operator or an open
    // quote.
    QString phrase = text;
    phrase.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    sql += QStringLiteral(" AND id IN (SELECT item_id FROM clip_fts WHERE clip_fts MATCH ?)");
    values.push_back(QLatin1Char('"') + phrase + QLatin1Char('"'));
    // No further column breaks a tie, so the comparison needs rows with distinct times. The walk
    // takes care of that.
    sql += QStringLiteral(" ORDER BY pinned DESC, created_at DESC LIMIT ?");
    values.push_back(qint64(limit));
    QStringList ids;
    for (const QStringList& row : query(dbPath, sql, values))
        ids << row[0];
    return ids;
}

} // namespace

TEST(ClipStoreSearchOracle, RandomHistoriesGiveTheSameRowsAsThePlainQuery) {
    auto f = freshStore(QStringLiteral("walk"));
    ASSERT_TRUE(f.store);
    const QString db = f.root + QStringLiteral("/clip.db");
    // The fixed seed makes each run take the same steps, so the step number in a failure message
    // is enough to reach the same state again.
    QRandomGenerator rng(4242);
    // Each word has at least three characters, because plainQuery goes through the trigram table
    // and shorter texts would find nothing there.
    const QStringList words = {QStringLiteral("alpha"), QStringLiteral("beta"), QStringLiteral("gamma"),
                               QStringLiteral("中文词"), QStringLiteral("http")};
    QStringList ids;
    int clock = 0;
    int past = 0;
    for (int step = 0; step < 400; ++step) {
        // Shares out the steps: below 55 insert, then 10 of 100 pin or unpin, 10 move to the top,
        // 5 move into the past, 8 set recognised text and 12 delete. While there are no rows, a
        // step inserts whatever the number.
        const int op = int(rng.bounded(100));
        if (op < 55 || ids.isEmpty()) {
            QString preview;
            for (int w = 0; w < 3; ++w)
                preview += words[rng.bounded(int(words.size()))] + QLatin1Char(' ');
            // The step number makes the contents unique, so an insert is never taken for a refresh
            // of an earlier row and each one adds an id.
            preview += QString::number(step);
            CapturedClip clip = rng.bounded(5) == 0 ? imageClip(preview.toUtf8()) : textClip(preview);
            // An image clip comes with a fixed preview. Replacing it gives images searchable words
            // like the texts, so the kind filter has something to tell apart in the results.
            clip.preview = preview;
            auto item = f.store->insert(clip, std::nullopt);
            ASSERT_TRUE(item.hasValue());
            // Times on this clock keep rising and stay above the base, while moves into the past
            // count down below it. No two rows can meet at the same time.
            ASSERT_TRUE(f.store->markUsed(item->id, at(clock += 2)).hasValue());
            ids << item->id;
        } else {
            const QString& id = ids[rng.bounded(int(ids.size()))];
            if (op < 65)
                ASSERT_TRUE(f.store->setPinned(rng.bounded(2) == 0, id).hasValue());
            else if (op < 75)
                ASSERT_TRUE(f.store->markUsed(id, at(clock += 2)).hasValue()); // to the top
            else if (op < 80)
                ASSERT_TRUE(f.store->markUsed(id, at(-(++past))).hasValue()); // into the past
            else if (op < 88)
                ASSERT_TRUE(
                    f.store->updateOCRText(words[rng.bounded(int(words.size()))] + QStringLiteral(" ocr"), id)
                        .hasValue());
            else {
                // The id is dropped from the list too, so later steps pick from rows that exist.
                ASSERT_TRUE(f.store->remove(id).hasValue());
                ids.removeOne(id);
            }
        }
        // Checks after steps 39, 79 and so on up to 399, ten times in all. Comparing after each
        // step would multiply the number of queries.
        if (step % 40 == 39) {
            if (rng.bounded(2) == 0) { // reopening restores the order
                f.store.reset();
                f.store = openStore(f.root);
                ASSERT_TRUE(f.store);
            }
            // Besides the words, "ocr" can match recognised text alone, and "pha bet" runs across
            // the space between "alpha" and "beta", so it tests a phrase inside the text instead
            // of whole words.
            for (const QString& word :
                 words + QStringList{QStringLiteral("ocr"), QStringLiteral("pha bet")}) {
                for (ClipFilter filter : allClipFilters) {
                    // One row, a few rows and more rows than the walk is likely to match, so both
                    // a result cut short and a complete one are compared.
                    for (int limit : {1, 5, 300}) {
                        auto items = f.store->fetch({word, filter, limit});
                        ASSERT_TRUE(items.hasValue());
                        QStringList got;
                        for (const ClipItem& item : *items)
                            got << item.id;
                        // Ids in order, so a missing row, an extra row and a wrong position are
                        // all found. The test stops at the first difference, since the later
                        // checks would repeat it.
                        ASSERT_EQ(got, plainQuery(db, word, filter, limit))
                            << "step " << step << " word " << word.toStdString() << " filter "
                            << rawValue(filter).toStdString() << " limit " << limit;
                    }
                }
            }
        }
    }
}

// ---- a failed insert takes back its files ----

namespace {

// The two places where storing can break off: when the row is written, or earlier, when the
// thumbnail is put in place.
enum class Failing { row, thumbnail };

struct FailedInsertCase {
    const char* name;
    Failing failing;
    bool large;        // written through the ordered writer
    bool contentKnown; // another row has the same content
};

// Makes SQLite refuse every new row, as a full or failing disk would.
void refuseNewRows(ClipStore& store) {
    // The trigger fires for new rows in clip_item alone, so files can still be written and other
    // statements still work. The failure therefore comes at a point where the files of the clip
    // may already exist.
    ASSERT_TRUE(store.database()
                    .execute(QStringLiteral("CREATE TRIGGER refuse_rows BEFORE INSERT ON clip_item "
                                            "BEGIN SELECT RAISE(ABORT, 'refused'); END;"))
                    .hasValue());
}

class ClipStoreFailedInsert : public ::testing::TestWithParam<FailedInsertCase> {};

} // namespace

TEST_P(ClipStoreFailedInsert, LeavesNoFileOfItsOwnAndKeepsSharedOnes) {
    const FailedInsertCase& c = GetParam();
    auto f = freshStore(QStringLiteral("failed-insert-%1").arg(QString::fromLatin1(c.name)));
    ASSERT_TRUE(f.store);
    const CapturedClip clip = c.large ? largeImageClip('x') : imageClip(QByteArray("small image"));
    // Both paths are worked out beforehand, because a failed insert returns no item that could
    // name them.
    const QString payload =
        f.store->blobs().blobsDirectory() + u'/' + clip.contentHash + QStringLiteral(".clip");
    const QString thumbnail = f.store->blobs().thumbnailPath(clip.contentHash);
    std::optional<ClipItem> known;
    if (c.contentKnown) {
        // Stored from another source, so the insert under test is a new row with shared files and
        // not a refresh, which would not insert anything.
        auto stored = f.store->insert(clip, QStringLiteral("other"));
        ASSERT_TRUE(stored.hasValue());
        known = *stored;
    }
    if (c.failing == Failing::row)
        refuseNewRows(*f.store);
    else
        ASSERT_TRUE(QDir().mkpath(thumbnail)); // the thumbnail cannot be renamed into place
    // Taken after the obstacle is in place, so the comparison covers just what the failed insert
    // leaves behind.
    const auto before = f.store->usage();

    std::optional<StoreResult<ClipItem>> result;
    if (c.large) {
        InOrder inserts{*f.store, {}};
        inserts.add(clip, QStringLiteral("app"));
        ASSERT_TRUE(inserts.waitFor(1));
        result = inserts.results.first();
    } else {
        result = f.store->insert(clip, QStringLiteral("app"));
    }
    ASSERT_FALSE(result->hasValue());
    EXPECT_EQ(f.store->usage().items, before.items);
    if (c.contentKnown) {
        // The files belong to the earlier row as well. Cleaning up after the failure must not
        // delete them, even though the failed insert worked with the same names.
        EXPECT_EQ(BlobStore::loadPayload(known->payloadPath), clip.entries);
        EXPECT_TRUE(QFileInfo(*known->thumbPath).isFile());
        EXPECT_EQ(f.store->usage().bytes, before.bytes);
    } else {
        EXPECT_FALSE(QFile::exists(payload));
        // In the thumbnail cases the planted folder still stands at this path, so its existence
        // says nothing there.
        if (c.failing == Failing::row)
            EXPECT_FALSE(QFile::exists(thumbnail));
        EXPECT_EQ(f.store->usage().bytes, before.bytes);
    }
    const auto searchRows =
        query(f.root + QStringLiteral("/clip.db"), QStringLiteral("SELECT item_id FROM clip_fts"));
    // A search entry left by the refused row would later point at an item that does not exist.
    EXPECT_EQ(searchRows.size(), c.contentKnown ? 1 : 0);
}

// Shared content is combined just with the refused row. In the thumbnail cases a folder takes the
// place of the file, and with an earlier row that name would already hold its thumbnail.
INSTANTIATE_TEST_SUITE_P(
    Table, ClipStoreFailedInsert,
    ::testing::Values(FailedInsertCase{"RowRefused", Failing::row, false, false},
                      FailedInsertCase{"RowRefusedSharedContent", Failing::row, false, true},
                      FailedInsertCase{"ThumbnailUnwritable", Failing::thumbnail, false, false},
                      FailedInsertCase{"LargeRowRefused", Failing::row, true, false},
                      FailedInsertCase{"LargeRowRefusedSharedContent", Failing::row, true, true},
                      FailedInsertCase{"LargeThumbnailUnwritable", Failing::thumbnail, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- damage and failures while open ----

namespace {

// The damage is the same in both cases. They differ in what the store does first afterwards, since
// a commit and a search each meet it in their own way.
struct RunningDamageCase {
    const char* name;
    bool insertFirst; // else a search comes first
};

class ClipStoreSearchDamagedWhileOpen : public ::testing::TestWithParam<RunningDamageCase> {};

} // namespace

// The search table's structure record damaged under an open store once failed the commit of
// every new row and every search until the next launch.
TEST_P(ClipStoreSearchDamagedWhileOpen, RowsAreStillStoredAndTheIndexIsRebuiltInPlace) {
    auto f = freshStore(QStringLiteral("search-damaged-%1").arg(QString::fromLatin1(GetParam().name)));
    ASSERT_TRUE(f.store);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(f.store->insert(textClip(QStringLiteral("kept row %1").arg(i)), std::nullopt).hasValue());
    const QString db = f.root + QStringLiteral("/clip.db");
    // Replaces the structure record with random bytes of the same length, over a second
    // connection, while the store stays open. The rows in clip_item are untouched, so everything
    // needed for a new index is still there.
    query(db, QStringLiteral("UPDATE clip_fts_data SET block = randomblob(length(block)) WHERE id = 10"));

    if (GetParam().insertFirst) {
        const auto added = f.store->insert(textClip(QStringLiteral("kept row 5")), std::nullopt);
        ASSERT_TRUE(added.hasValue()) << added.error().description().toStdString();
    }
    // The search must succeed at once, without reopening. The count includes the row added after
    // the damage when the insert came first, so that row must not be missing from the rebuilt
    // index.
    auto found = f.store->fetch({QStringLiteral("kept row"), ClipFilter::all, 300});
    ASSERT_TRUE(found.hasValue()) << found.error().description().toStdString();
    EXPECT_EQ(found->size(), GetParam().insertFirst ? 6 : 5);
    if (!GetParam().insertFirst)
        ASSERT_TRUE(f.store->insert(textClip(QStringLiteral("kept row 5")), std::nullopt).hasValue());
    EXPECT_FALSE(f.store->writesStopped());
    EXPECT_EQ(previewsOf(*f.store, QStringLiteral("row 5")), QStringList{QStringLiteral("kept row 5")});
    // This special insert makes FTS5 check its own index and fails if it finds damage. On a sound
    // index it gives no rows, and query records a failure if the statement reports an error.
    EXPECT_EQ(query(db, QStringLiteral("INSERT INTO clip_fts(clip_fts) VALUES ('integrity-check')")),
              QList<QStringList>{});
}

INSTANTIATE_TEST_SUITE_P(Table, ClipStoreSearchDamagedWhileOpen,
                         ::testing::Values(RunningDamageCase{"InsertFirst", true},
                                           RunningDamageCase{"SearchFirst", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A store on a full disk failed its check with "SQL 预编译失败：disk I/O error", which named
// no cause; a first start on a full disk already said so.
TEST(ClipStoreFullDisk, ExistingStoreSaysTheDiskIsFullAndIsKept) {
    const QString disk = TestEnvironment::makeFolder(QStringLiteral("full-disk"));
    // A small file system in memory can be filled without touching the real disk. Mounting needs
    // privileges that a test run may not have, so the test is skipped in that case instead of
    // failing.
    if (::mount("tmpfs", QFile::encodeName(disk).constData(), "tmpfs", 0, "size=4m,mode=0700") != 0)
        GTEST_SKIP() << "a small file system cannot be mounted here: " << std::strerror(errno);
    // Unmounts however the test ends, including an early return from an ASSERT. It is declared
    // before the stores, so they are destroyed first, and the detach flag lets the unmount succeed
    // even if a file is still open.
    const struct Unmount {
        QByteArray path;
        ~Unmount() { ::umount2(path.constData(), MNT_DETACH); }
    } unmount{QFile::encodeName(disk)};
    const QString root = disk + QStringLiteral("/store");
    {
        auto store = openStore(root);
        ASSERT_TRUE(store);
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(store->insert(textClip(QStringLiteral("on a small disk %1").arg(i)), std::nullopt)
                            .hasValue());
    }
    // Folded into the file, as the last connection of a clean shutdown leaves it: the log and
    // its index are made anew at the next opening.
    const QString db = root + QStringLiteral("/clip.db");
    const auto folded =
        Desktop::run(QStringLiteral("sqlite3"), {db, QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE);")});
    ASSERT_EQ(folded.exitCode, 0) << folded.err.toStdString();
    // The index of the log must be gone, or the next opening would find it ready and might need no
    // space at all. The test depends on that opening having to create files.
    ASSERT_FALSE(QFile::exists(db + QStringLiteral("-shm")));
    QFile filler(disk + QStringLiteral("/filler"));
    // Without a buffer each write reaches the file system immediately, so its return value tells
    // whether there was room.
    ASSERT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    const QByteArray page(4096, 'f');
    // Whole pages fill the disk quickly. The loop with single bytes after it uses up what is left
    // when a full page no longer fits.
    while (filler.write(page) == page.size()) {
    }
    while (filler.write("f", 1) == 1) {
    }
    filler.close();

    // The error must name the full disk as the cause and not be treated as a damaged database,
    // which would put the history aside and begin a new one.
    auto opened = ClipStore::open(root);
    ASSERT_FALSE(opened.hasValue());
    EXPECT_TRUE(opened.error().description().startsWith(QStringLiteral("磁盘已满，无法打开历史数据库")))
        << opened.error().description().toStdString();

    // Nothing of it was touched: with room again it opens whole.
    ASSERT_TRUE(filler.remove());
    auto store = openStore(root);
    ASSERT_TRUE(store);
    // The same 20 rows are back once there is room, so the failed opening neither replaced the
    // database nor put it aside.
    EXPECT_EQ(store->usage().items, 20);
}

// A damaged page of the search index met by a search while running once stopped every write:
// the five copies after it were lost, with no log line and no notice, until the next launch.
TEST(ClipStoreSearchDamagedWhileOpen, DamagedSearchPageKeepsEveryLaterCopyAndSaysSo) {
    auto f = freshStore(QStringLiteral("search-page-damaged"));
    ASSERT_TRUE(f.store);
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(f.store
                        ->insert(textClip(QStringLiteral("kept row %1 ").arg(i) + QString(40 + i, u'k')),
                                 std::nullopt)
                        .hasValue());
    const QString db = f.root + QStringLiteral("/clip.db");
    // Into the file, where a page can be damaged under the open store.
    query(db, QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    // dbstat lists the pages of the file by the table they belong to. Just the leaf pages of the
    // search tables are chosen, so clip_item and its own indexes stay intact.
    const auto leaves = query(db, QStringLiteral("SELECT pageno FROM dbstat WHERE name IN ('clip_fts_data', "
                                                 "'clip_fts_idx') AND pagetype = 'leaf'"));
    ASSERT_FALSE(leaves.isEmpty());
    {
        QFile file(db);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        for (const QStringList& leaf : leaves) {
            // SQLite numbers pages from 1, so page 3 begins at byte 8192. The step of 4096 has to
            // equal the page size of the database.
            ASSERT_TRUE(file.seek((leaf.first().toLongLong() - 1) * 4096));
            file.write(QByteArray(4096, char(0x5a)));
        }
    }
    // Pages read before the damage could still be in memory, and the store would then go on
    // without noticing anything.
    f.store->releaseMemory();
    std::optional<QString> stopped;
    std::optional<QString> told;
    // Sorts the notices by title: one about paused writing goes to stopped, anything else to told.
    // Just the second kind is acceptable in this test.
    f.store->onTrouble = [&](const QString& title, const QString& text) {
        (title.contains(QStringLiteral("暂停")) ? stopped : told) = text;
    };

    LogCapture log;
    (void)f.store->fetch({QStringLiteral("kept row"), ClipFilter::all, 300});
    // The search before this loop is the first to meet the damage, so these inserts show whether
    // copying goes on afterwards.
    for (int i = 0; i < 5; ++i) {
        const auto added = f.store->insert(textClip(QStringLiteral("later copy %1").arg(i)), std::nullopt);
        EXPECT_TRUE(added.hasValue()) << added.error().description().toStdString();
    }
    EXPECT_FALSE(f.store->writesStopped());
    EXPECT_FALSE(stopped.has_value());
    EXPECT_EQ(f.store->usage().items, 65);
    EXPECT_EQ(previewsOf(*f.store, QStringLiteral("later copy")).size(), 5);
    // The damage must leave a trace in the log even when the repair succeeds and the user is told
    // nothing.
    EXPECT_FALSE(log.lines().filter(QStringLiteral("搜索索引")).isEmpty())
        << log.lines().join(u'\n').toStdString();
    // Rebuilt in place, or out of service until the next launch: either way the user heard it
    // only when searches are affected.
    if (!log.lines().filter(QStringLiteral("无法就地重建")).isEmpty()) {
        // If the index could not be rebuilt in place, searches are affected until the next launch,
        // so the user must have had a notice.
        EXPECT_TRUE(told.has_value());
    }
    f.store.reset();
    // The next launch makes the index anew from the rows, without a word.
    auto reopened = ClipStore::open(f.root);
    ASSERT_TRUE(reopened) << reopened.error().description().toStdString();
    // 60 rows from before the damage and five after it. None may be lost on the way through
    // closing and rebuilding.
    EXPECT_EQ((*reopened)->usage().items, 65);
    EXPECT_EQ(previewsOf(**reopened, QStringLiteral("later copy")).size(), 5);
}

// Damage of the rows themselves stops writes, and the user hears it: a clip is never dropped
// in silence.
TEST(ClipStoreSearchDamagedWhileOpen, DamagedRowPageStopsWritesAndSaysSo) {
    auto f = freshStore(QStringLiteral("row-page-damaged"));
    ASSERT_TRUE(f.store);
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(f.store
                        ->insert(textClip(QStringLiteral("kept row %1 ").arg(i) + QString(40 + i, u'k')),
                                 std::nullopt)
                        .hasValue());
    const QString db = f.root + QStringLiteral("/clip.db");
    query(db, QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    // Just the leaf pages of the item table itself this time. The rows are the source from which a
    // search index can be rebuilt, so there is nothing to restore them from.
    const auto leaves =
        query(db, QStringLiteral("SELECT pageno FROM dbstat WHERE name = 'clip_item' AND pagetype = 'leaf'"));
    ASSERT_FALSE(leaves.isEmpty());
    {
        QFile file(db);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        for (const QStringList& leaf : leaves) {
            ASSERT_TRUE(file.seek((leaf.first().toLongLong() - 1) * 4096));
            file.write(QByteArray(4096, char(0x5a)));
        }
    }
    f.store->releaseMemory();
    std::optional<QString> stopped;
    // Whatever the title, a notice counts here, because this test asks just that the user is told.
    f.store->onTrouble = [&](const QString&, const QString& text) { stopped = text; };
    (void)f.store->fetch({QString(), ClipFilter::all, 300});
    (void)f.store->insert(textClip(QStringLiteral("after the damage")), std::nullopt);
    // The fetch and the insert above may each be the one that meets the damage, so their results
    // are ignored. What counts is the state afterwards: writing has stopped and a notice was
    // given.
    EXPECT_TRUE(f.store->writesStopped());
    EXPECT_TRUE(stopped.has_value());
}
