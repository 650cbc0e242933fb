// Figures for the clip store on realistic histories of 1,000, 10,000 and 100,000 clips:
// median and p95 of every list path, insert with its retention pass, retention deleting
// 1 / 100 / 1,000 rows, usage(), the search-table rebuild of a migration, and what the
// integrity checks at open cost.
//
//   ./scripts/bench.sh ClipStoreBench            (all sizes)
//   ./scripts/bench.sh ClipStoreBench -- 10000   (one size)

#include "Storage/BinaryPlist.h"
#include "Storage/ClipStore.h"
#include "Storage/StoreHealth.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

// These two lists hold the words that runSize searches for, such as "的", "会议", "the" and "ab".
// Taking one out changes how many rows its search finds. The pair "zq" is in neither, which makes
// it the rare case.
const QStringList kChinese = {
    QStringLiteral("剪贴板"), QStringLiteral("历史记录"), QStringLiteral("搜索"), QStringLiteral("文件"),
    QStringLiteral("图片"),   QStringLiteral("的"),       QStringLiteral("我们"), QStringLiteral("今天"),
    QStringLiteral("会议"),   QStringLiteral("项目"),     QStringLiteral("代码"), QStringLiteral("修改"),
    QStringLiteral("发布"),   QStringLiteral("版本"),     QStringLiteral("用户"), QStringLiteral("数据库"),
    QStringLiteral("截图"),   QStringLiteral("设置"),     QStringLiteral("问题"), QStringLiteral("中文"),
    QStringLiteral("，"),     QStringLiteral("。"),       QStringLiteral("下午"), QStringLiteral("时间"),
    QStringLiteral("地址"),
};
const QStringList kAscii = {
    QStringLiteral("the"),      QStringLiteral("https://example.com/path?q=1"),
    QStringLiteral("function"), QStringLiteral("return"),
    QStringLiteral("const"),    QStringLiteral("value"),
    QStringLiteral("error"),    QStringLiteral("import"),
    QStringLiteral("data"),     QStringLiteral("meeting"),
    QStringLiteral("release"),  QStringLiteral("build"),
    QStringLiteral("ab"),       QStringLiteral("user@example.org"),
    QStringLiteral("12345"),    QStringLiteral("{ \"k\": 1 }"),
    QStringLiteral("TODO"),     QStringLiteral("http://intranet/wiki"),
};
// Appears in about 2 of every 1,000 rows: the selective search.
const QString kNeedle = QStringLiteral("zebra-needle");

// Joins words drawn evenly from both lists until the length is reached, then cuts to exactly that
// length, so the last word may be cut short. A space follows the ASCII words alone, since Chinese
// is written without them.
QString randomText(QRandomGenerator& rng, int length) {
    QString text;
    while (text.size() < length) {
        const bool chinese = rng.bounded(2) == 0;
        const QStringList& words = chinese ? kChinese : kAscii;
        text += words[rng.bounded(int(words.size()))];
        if (!chinese)
            text += QLatin1Char(' ');
    }
    return text.left(length);
}

// Mostly short copies, some long ones: 20..800 characters.
int randomLength(QRandomGenerator& rng) {
    // Of 100 rolls, 60 give 20 to 79 characters, 30 give 80 to 299 and 10 give 300 to 800. The
    // bound itself is excluded, so 501 is what lets 800 come up.
    const int roll = int(rng.bounded(100));
    if (roll < 60)
        return 20 + int(rng.bounded(60));
    if (roll < 90)
        return 80 + int(rng.bounded(220));
    return 300 + int(rng.bounded(501));
}

QString sha256Hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Both values are in milliseconds, and both are zero when there was no run.
struct Figures {
    double median = 0;
    double p95 = 0;
};

// The times are taken by value because they are sorted here.
Figures summarise(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    if (ms.empty())
        return {};
    // Takes the nearest measured time, without interpolating. For 60 runs the median is index 30
    // and the p95 index 56 (0.95 * 59 + 0.5 = 56.55, cut down). With 3 or 5 runs the p95 is simply
    // the slowest one.
    const auto at = [&](double q) {
        return ms[std::min(ms.size() - 1, size_t(q * double(ms.size() - 1) + 0.5))];
    };
    return {at(0.5), at(0.95)};
}

// The body runs once more than the count given, because of the untimed first call. A body that
// changes the store therefore changes it that many times.
Figures measure(int reps, const std::function<void()>& body) {
    body(); // warm-up
    std::vector<double> ms;
    for (int i = 0; i < reps; ++i) {
        QElapsedTimer timer;
        timer.start();
        body();
        ms.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    return summarise(ms);
}

void report(int size, const char* what, const Figures& f) {
    std::printf("%7d  %-44s median %9.3f ms   p95 %9.3f ms\n", size, what, f.median, f.p95);
    std::fflush(stdout);
}

// A function and not an assert, because many conditions passed to it do the work themselves, such
// as opening or writing a file, and must run in every build. The first failure ends the benchmark,
// so no figure is printed for work that did not succeed.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "failed: %s\n", what);
        std::exit(1);
    }
}

// Writes the history straight into the database in time order (one transaction) and the
// payload files beside it, as a long-used store would hold them.
void build(ClipStore& store, int size, QRandomGenerator& rng) {
    Database& db = store.database();
    // Without one transaction around the loop, each insert would be committed on its own and
    // building the large histories would take far longer.
    check(bool(db.execute(QStringLiteral("BEGIN;"))), "begin");
    auto item =
        db.prepare(QStringLiteral("INSERT INTO clip_item (id, kind, preview, payload_path, thumb_path, "
                                  "content_hash, byte_size, source_app, "
                                  "created_at, pinned, ocr_text) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    // Copies the text out of the item row under the same rowid, so it must run after that row has
    // been inserted. The shared rowid is what ties the two tables together.
    auto search = db.prepare(QStringLiteral("INSERT INTO clip_fts(rowid, item_id, preview, ocr_text) SELECT "
                                            "rowid, id, preview, ocr_text FROM clip_item "
                                            "WHERE id = ?"));
    check(item.hasValue() && search.hasValue(), "prepare");
    // Twenty days ago, in seconds. The rows are spread evenly from there up to now: 1,728 s apart
    // for 1,000 clips, 17.28 s for 100,000.
    const double start = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0 - 20.0 * 86400.0;
    const QString blobs = store.blobs().blobsDirectory();
    for (int i = 0; i < size; ++i) {
        // Out of 100 rolls, 75 make text, 10 rich text, 10 an image and 5 a file.
        const int roll = int(rng.bounded(100));
        ClipKind kind = roll < 75   ? ClipKind::text
                        : roll < 85 ? ClipKind::richText
                        : roll < 95 ? ClipKind::image
                                    : ClipKind::file;
        QString preview;
        PasteboardEntries entries;
        std::optional<QString> thumb;
        // Padded with zeros to eight digits, so that ids sort in the order of insertion: the row
        // for 42 is 00000042-BENCH.
        const QString id = QStringLiteral("%1").arg(i, 8, 10, QLatin1Char('0')) + QStringLiteral("-BENCH");
        if (kind == ClipKind::image) {
            preview = QStringLiteral("图片 1920×1080");
            // Stands in for picture data: 2,000 to 7,999 copies of one byte.
            entries = {{QStringLiteral("public.png"), QByteArray(2000 + int(rng.bounded(6000)), char(i))}};
        } else if (kind == ClipKind::file) {
            // The row number in the name gives each file clip a content hash of its own.
            preview = QStringLiteral("报告%1.pdf、data.csv、截图.png").arg(i);
            entries = {{QStringLiteral("public.file-url"), preview.toUtf8()}};
        } else {
            preview = randomText(rng, randomLength(rng));
            // One text in 500 gets the needle, at a random place before its last character. The
            // shortest text has 20 characters, so the bound is never zero.
            if (rng.bounded(500) == 0)
                preview.insert(int(rng.bounded(quint32(preview.size()))), kNeedle);
            // The row number goes into the data but not into the preview, so two rows with equal
            // previews still differ in their hash and payload file.
            entries = {{QStringLiteral("public.utf8-plain-text"), preview.toUtf8() + QByteArray::number(i)}};
            if (kind == ClipKind::richText)
                entries.append({QStringLiteral("public.html"), "<p>" + preview.toUtf8() + "</p>"});
        }
        // The hash covers the type name and the data of the entries in order, while the byte size
        // counts the data alone. newClip computes both in the same way.
        QByteArray all;
        qint64 bytes = 0;
        for (const PasteboardEntry& e : entries) {
            all += e.type.toUtf8() + e.data;
            bytes += e.data.size();
        }
        const QString hash = sha256Hex(all);
        const QString payload = blobs + QLatin1Char('/') + hash + QStringLiteral(".clip");
        QFile file(payload);
        check(file.open(QIODevice::WriteOnly), "payload");
        file.write(BinaryPlist::encode(entries));
        file.close();
        if (kind == ClipKind::image) {
            // Rows of other kinds leave this empty, and it is then bound as NULL.
            thumb = blobs + QLatin1Char('/') + hash + QStringLiteral(".thumb.png");
            QFile t(*thumb);
            check(t.open(QIODevice::WriteOnly), "thumb");
            t.write(QByteArray(1500, 't'));
        }
        // One row in ten, whatever its kind, carries recognized text of 50 to 299 characters.
        const QString ocr = rng.bounded(10) == 0 ? randomText(rng, 50 + int(rng.bounded(250))) : QString();
        // About one row in a hundred is pinned. The count limit passes these over, which is why
        // runSize counts unpinned rows before it sets a limit.
        const bool pinned = rng.bounded(100) == 0;
        (*item)->bind({id, qint64(rawValue(kind)), preview, payload,
                       thumb ? SQLValue(*thumb) : SQLValue(std::monostate{}), hash, bytes,
                       SQLValue(QStringLiteral("org.example.app%1").arg(rng.bounded(8))),
                       start + double(i) * (20.0 * 86400.0 / double(size)), qint64(pinned ? 1 : 0), ocr});
        check((*item)->step().hasValue(), "insert row");
        (*search)->bind({id});
        check((*search)->step().hasValue(), "insert search row");
    }
    check(bool(db.execute(QStringLiteral("COMMIT;"))), "commit");
}

CapturedClip newClip(QRandomGenerator& rng, int n) {
    CapturedClip clip;
    clip.kind = ClipKind::text;
    clip.preview = randomText(rng, randomLength(rng));
    // The number and the suffix keep the data apart from built rows and from clips made with
    // another number, so inserting it is not a repeat.
    const QByteArray data = clip.preview.toUtf8() + QByteArray::number(n) + "-new";
    clip.entries = {{QStringLiteral("public.utf8-plain-text"), data}};
    clip.contentHash = sha256Hex("public.utf8-plain-text" + data);
    clip.byteSize = data.size();
    return clip;
}

// Runs SQL on a plain connection that leaves what it wrote in the write-ahead log.
void leaveInLog(const QString& path, const char* sql) {
    sqlite3* db = nullptr;
    check(sqlite3_open(QFile::encodeName(path).constData(), &db) == SQLITE_OK, "open for the log");
    // SQLite normally folds the log into the file and deletes it when the last connection closes.
    // This has to be set before the close, or nothing would be left in the log.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    check(sqlite3_exec(db, "PRAGMA journal_mode = WAL;", nullptr, nullptr, nullptr) == SQLITE_OK, "wal");
    // One string may hold several statements, which run in turn. The text also serves as the
    // message if one fails.
    check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql);
    sqlite3_close(db);
}

// The query must give at least one row; an empty result ends the benchmark just as an error does.
qint64 firstNumber(const QString& path, const QString& sql) {
    auto db = Database::openForReading(path);
    check(db.hasValue(), "open for reading");
    auto statement = (*db)->prepare(sql);
    check(statement.hasValue(), "prepare");
    auto row = (*statement)->step();
    check(row.hasValue() && *row, "step");
    return (*statement)->columnInt64(0);
}

void scramble(const QString& path, qint64 page, QRandomGenerator& rng) {
    QFile file(path);
    // SQLite numbers pages from 1, so page 3 starts at byte 8192. The 4096 must match the page
    // size of the store. The file is opened for reading too, because Qt empties a file opened for
    // writing alone.
    check(file.open(QIODevice::ReadWrite) && file.seek((page - 1) * 4096), "damage");
    QByteArray noise(4096, Qt::Uninitialized);
    for (char& byte : noise)
        byte = char(rng.bounded(256));
    check(file.write(noise) == noise.size(), "damage");
}

// Rows that read back one by one by rowid with SQLite told to accept a short file: what any
// recovery could carry out of the table itself.
qint64 readableByRowid(const QString& path, qint64 maxRowid) {
    auto db = Database::openForReading(path);
    check(db.hasValue() && (*db)->execute(QStringLiteral("PRAGMA writable_schema = ON;")).hasValue(), "open");
    auto statement = (*db)->prepare(QStringLiteral("SELECT id FROM clip_item WHERE rowid = ?"));
    check(statement.hasValue(), "prepare");
    qint64 rows = 0;
    // One lookup for each rowid, not a single scan, so an error on a damaged page costs the rows
    // on it and the loop goes on to the next. Gaps in the rowids and failed reads both count as
    // zero.
    for (qint64 rowid = 1; rowid <= maxRowid; ++rowid) {
        auto row = (*statement)->bind({rowid}).step();
        rows += row.hasValue() && *row ? 1 : 0;
    }
    return rows;
}

// What the check at open costs on a sound store, and what recovery does with each kind of damage.
void recoveryFigures(int size, const QString& path, const QString& blobs, qint64 rows, QRandomGenerator& rng) {
    // Indexed by the number of the recovery kind when a line is printed, so the order here must
    // follow that enumeration.
    const QString kinds[] = {QStringLiteral("logSetAside"), QStringLiteral("searchRebuilt"),
                             QStringLiteral("salvaged"), QStringLiteral("resumed")};
    // Gives each trial a database file of its own, while the payload folder is just linked.
    // Nothing but clip.db is copied, so the caller must have folded the log into it first; rows
    // still in the log would be missing from the copy.
    const auto copyStore = [&](QTemporaryDir& dir) {
        check(dir.isValid() && QFile::copy(path, dir.path() + QStringLiteral("/clip.db")), "copy");
        check(QFile::link(blobs, dir.path() + QStringLiteral("/blobs")), "blobs");
        return dir.path() + QStringLiteral("/clip.db");
    };
    {
        QTemporaryDir dir;
        const QString copy = copyStore(dir);
        // Today's check, and what the check at open ran before: SQLite's quick check and the
        // table probes straight on the file.
        report(size, "sound store: SQLite check on the file", measure(20, [&] {
                   // A new connection for each run, so that opening the file and reading the
                   // schema are part of the time.
                   auto db = Database::openForReading(copy);
                   check(db.hasValue(), "open");
                   for (const char* sql : {"PRAGMA quick_check;", "SELECT name FROM sqlite_master",
                                           "SELECT id FROM clip_item LIMIT 0", "SELECT 1 FROM clip_fts LIMIT 0"}) {
                       auto statement = (*db)->prepare(QString::fromLatin1(sql));
                       check(statement.hasValue() && (*statement)->step().hasValue(), sql);
                   }
               }));
        report(size, "sound store: check at open (header, then it)", measure(20, [&] {
                   const auto checked = StoreHealth::damage(copy);
                   // Two questions in one: whether the check could be made, and whether it found
                   // nothing wrong. A sound store must pass both.
                   check(checked && !*checked, "check at open");
               }));
        report(size, "sound store: ClipStore::open", measure(5, [&] {
                   check(ClipStore::open(dir.path()).hasValue(), "open");
               }));
        // Sets every 50th row to the value it already has. The content stays the same, but the
        // changed pages stand in the log, as they would after the process was killed.
        leaveInLog(copy, "UPDATE clip_item SET pinned = pinned WHERE rowid % 50 = 0;");
        report(size, "after a kill, log present: check on a copy", measure(5, [&] {
                   const auto checked = StoreHealth::damage(copy);
                   check(checked && !*checked, "check of a copy");
               }));
    }
    // A way to damage a store. The function gets the path of a fresh copy and leaves it in the
    // state that is then opened.
    struct Damage {
        const char* name;
        std::function<void(const QString& db)> make;
        bool readable = false; // count the rows that read back by rowid (not beside a log)
    };
    const qint64 maxRowid = firstNumber(path, QStringLiteral("SELECT MAX(rowid) FROM clip_item"));
    // The number of one leaf page of the item table, in page order: the first, or the one at
    // offset rows / 100, which is 10 for 1,000 rows and 1,000 for 100,000. The table must have
    // more leaves than that offset, and SQLite must be built with its dbstat table.
    const auto leaf = [&](const QString& db, bool first) {
        return firstNumber(db, QStringLiteral("SELECT pageno FROM dbstat WHERE name = 'clip_item' AND "
                                              "pagetype = 'leaf' ORDER BY pageno LIMIT 1 OFFSET %1")
                                   .arg(first ? 0 : rows / 100));
    };
    const Damage damages[] = {
        {"one item page scrambled", [&](const QString& db) { scramble(db, leaf(db, false), rng); }, true},
        {"item root page scrambled",
         [&](const QString& db) {
             // The root is where each lookup in the table starts, so losing it cuts off the path
             // to the rows while the leaf pages stay intact.
             scramble(db, firstNumber(db, QStringLiteral("SELECT rootpage FROM sqlite_master WHERE name = 'clip_item'")),
                      rng);
         },
         true},
        {"file cut to half", [&](const QString& db) { check(QFile::resize(db, QFileInfo(db).size() / 2), "cut"); },
         true},
        {"empty file beside its log",
         [&](const QString& db) {
             // In write-ahead mode VACUUM writes the whole rebuilt database to the log. Once the
             // file is cut to nothing, the log is the one place left that holds the clips. The
             // -shm file is merely an index of the log, which SQLite can make again.
             leaveInLog(db, "VACUUM;");
             QFile::remove(db + QStringLiteral("-shm"));
             check(QFile::resize(db, 0), "empty");
         }},
        {"rows in the log, search record damaged",
         [&](const QString& db) {
             // Adds 50 rows, log1 to log50, then overwrites a record of the search table with
             // random bytes of the same length. Both changes stay in the log, so the file taken
             // alone is still sound.
             leaveInLog(db, "WITH RECURSIVE n(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM n WHERE value < 50) "
                            "INSERT INTO clip_item (id, kind, payload_path, content_hash, created_at) "
                            "SELECT 'log' || value, 0, '', '', 1 FROM n;"
                            "UPDATE clip_fts_data SET block = randomblob(length(block)) WHERE id = 10;");
         }},
        {"page scrambled, rows in the log",
         [&](const QString& db) {
             // The page is looked up while the copy is whole. SQLite reads a page from the log
             // when it is there, so damage to the file shows just on pages the inserts leave
             // alone. New rows get the highest rowids, hence the first leaf.
             const qint64 page = leaf(db, true);
             leaveInLog(db, "WITH RECURSIVE n(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM n WHERE value < 50) "
                            "INSERT INTO clip_item (id, kind, payload_path, content_hash, created_at) "
                            "SELECT 'log' || value, 0, '', '', 1 FROM n;");
             // Comes after the log is written, since the insert needs a readable database.
             scramble(db, page, rng);
         }},
    };
    for (const Damage& damage : damages) {
        QTemporaryDir dir;
        const QString copy = copyStore(dir);
        damage.make(copy);
        // SQLite deletes the log beside an empty file: only a file alone is counted.
        const qint64 readable = damage.readable ? readableByRowid(copy, maxRowid) : -1;
        // Started after the damage and the count by rowid, so the time is that of the opening with
        // its recovery.
        QElapsedTimer timer;
        timer.start();
        auto opened = ClipStore::open(dir.path());
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        // The opening has to succeed and also report a recovery; a damaged store that opened as if
        // sound would end the benchmark here.
        check(opened.hasValue() && (*opened)->recovery().has_value(), damage.name);
        const auto& recovery = *(*opened)->recovery();
        // The rows kept are compared with the count before the damage. In the cases that add 50
        // rows through the log, the first number can therefore be larger than the second.
        std::printf("%7d  recovery, %-38s %9.1f ms  %s: %lld of %lld rows kept, %lld of them made from "
                    "indexes (%s read back by rowid)\n",
                    size, damage.name, ms, qPrintable(kinds[int(recovery.kind)]), (*opened)->usage().items,
                    rows, recovery.fromIndexes,
                    readable < 0 ? "-" : qPrintable(QString::number(readable)));
        std::fflush(stdout);
    }
}

// The order of the steps matters. The damaged copies and the list paths come first, while the
// history is as built; inserts and retention then change it, and the removal of everything comes
// last.
void runSize(int size) {
    QTemporaryDir dir;
    check(dir.isValid(), "temporary folder");
    // LARKSPAN_BENCH_KEEP=1 keeps the built store for a look with the sqlite3 tool.
    if (qEnvironmentVariableIsSet("LARKSPAN_BENCH_KEEP")) {
        dir.setAutoRemove(false);
        std::printf("%7d  store kept in %s\n", size, qPrintable(dir.path()));
    }
    // Seeded with the size, so a given size gets the same texts, kinds and lengths in every run.
    QRandomGenerator rng{quint32(size)};
    {
        // This store is closed at the end of the block, so what follows works on a full history
        // opened anew.
        auto store = ClipStore::open(dir.path());
        check(store.hasValue(), "open");
        QElapsedTimer timer;
        timer.start();
        build(**store, size, rng);
        std::printf("%7d  built in %.1f s\n", size, double(timer.elapsed()) / 1000.0);
    }
    auto opened = ClipStore::open(dir.path());
    check(opened.hasValue(), "reopen");
    ClipStore& store = **opened;
    // Half as many runs on the largest history, to keep the whole benchmark to a bearable length.
    const int reps = size >= 100000 ? 30 : 60;

    // Recovery: a copy of the closed store (its payload folder shared) damaged in each way a
    // user's folder can be, opened as at launch.
    check(bool(store.database().execute(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE);"))), "checkpoint");
    recoveryFigures(size, dir.path() + QStringLiteral("/clip.db"), store.blobs().blobsDirectory(),
                    store.usage().items, rng);

    // A search text with a filter. An empty text means the plain list.
    struct Path {
        const char* name;
        QString text;
        ClipFilter filter;
    };
    const Path paths[] = {
        {"fetch all", QString(), ClipFilter::all},
        {"fetch pinned", QString(), ClipFilter::pinned},
        {"fetch text", QString(), ClipFilter::text},
        {"fetch image", QString(), ClipFilter::image},
        {"fetch file", QString(), ClipFilter::file},
        {"fetch search 1 char \"的\"", QStringLiteral("的"), ClipFilter::all},
        {"fetch search 2 chars \"ab\"", QStringLiteral("ab"), ClipFilter::all},
        {"fetch search 2 chars \"会议\"", QStringLiteral("会议"), ClipFilter::all},
        {"fetch search 2 chars, rare \"zq\"", QStringLiteral("zq"), ClipFilter::all},
        {"fetch search selective \"zebra-needle\"", kNeedle, ClipFilter::all},
        {"fetch search common \"the\"", QStringLiteral("the"), ClipFilter::all},
        {"fetch search common \"http\"", QStringLiteral("http"), ClipFilter::all},
        {"fetch search common \"数据库\"", QStringLiteral("数据库"), ClipFilter::all},
        {"fetch search common \"the\", text filter", QStringLiteral("the"), ClipFilter::text},
    };
    for (const Path& path : paths) {
        // Holds the count of the last run and goes into the label, so a time can be read against
        // the rows it returned and a search that finds nothing is not mistaken for a fast one.
        int rows = 0;
        const Figures f = measure(reps, [&] {
            auto items = store.fetch({path.text, path.filter, 300});
            check(items.hasValue(), path.name);
            rows = int(items->size());
        });
        char label[128];
        std::snprintf(label, sizeof label, "%s (%d rows)", path.name, rows);
        report(size, label, f);
    }

    // Unpinned rows: the count limit applies to them alone.
    const auto unpinned = [&store] {
        auto s = store.database().prepare(QStringLiteral("SELECT COUNT(*) FROM clip_item WHERE pinned = 0"));
        check(s.hasValue() && (*s)->step().hasValue(), "count");
        return (*s)->columnInt64(0);
    };
    // Steady state: the history is full, so each insert's retention pass removes one row.
    const qint64 maxItems = unpinned();
    int n = 0;
    report(size, "insert new + retention", measure(reps, [&] {
               // The counter moves on in each call, the warm-up included, so no clip is a repeat.
               // Making the clip, with its text and hash, is part of the time.
               check(store.insert(newClip(rng, ++n), QStringLiteral("org.example.bench")).hasValue(),
                     "insert");
               // The other two limits lie far beyond this history, which spans 20 days, so the
               // count alone decides what goes. The cast comes before the shift because 1 << 40
               // does not fit an int.
               check(store.enforceRetention(maxItems, 3650, qint64(1) << 40).hasValue(), "retention");
           }));
    // The number -1 is not used by the loop above, so this clip is new once. It is inserted before
    // the timing, which makes even the warm-up a repeat.
    const CapturedClip repeated = newClip(rng, -1);
    check(store.insert(repeated, QStringLiteral("org.example.bench")).hasValue(), "insert");
    report(size, "insert duplicate + retention", measure(reps, [&] {
               check(store.insert(repeated, QStringLiteral("org.example.bench")).hasValue(), "insert");
               check(store.enforceRetention(maxItems, 3650, qint64(1) << 40).hasValue(), "retention");
           }));

    for (int doomed : {1, 100, 1000}) {
        // At most five passes, and together they delete no more than half of the unpinned rows.
        // With 990 of them, deleting 100 at a time gives 990 / 2 / 100 = 4 passes, and deleting
        // 1,000 gives none and is skipped.
        const int times = std::min(5, int(unpinned() / 2 / doomed));
        if (times < 1)
            continue;
        std::vector<double> ms;
        for (int i = 0; i < times; ++i) {
            const qint64 before = store.usage().items;
            QElapsedTimer timer;
            timer.start();
            // The limit is set below the present count by the number to delete: 990 unpinned rows
            // and 100 to go give a limit of 890. The count is taken again for each pass, because
            // the one before has lowered it. That query is part of the time.
            check(store.enforceRetention(unpinned() - doomed, 3650, qint64(1) << 40).hasValue(), "retention");
            ms.push_back(double(timer.nsecsElapsed()) / 1e6);
            // Ensures that the time belongs to the number of rows in the label. Pinned rows are in
            // both totals and cancel out.
            check(before - store.usage().items == doomed, "retention deleted the wrong number of rows");
        }
        char label[64];
        std::snprintf(label, sizeof label, "retention deleting %d rows (%d runs)", doomed, times);
        report(size, label, summarise(ms));
    }

    report(size, "usage()", measure(reps, [&] { check(store.usage().items > 0, "usage"); }));

    std::vector<double> rebuild;
    for (int i = 0; i < 3; ++i) {
        // The version is set back before each pass, so that the next opening takes the store for
        // an older one and migrates it again.
        check(bool(store.database().execute(QStringLiteral("PRAGMA user_version = 2;"))), "version");
        QElapsedTimer timer;
        timer.start();
        // A second store on the same folder while the first stays open. It is closed at the end of
        // the pass, after the time has been taken.
        auto again = ClipStore::open(dir.path());
        check(again.hasValue(), "migration");
        rebuild.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    report(size, "open with migration rebuild (3 runs)", summarise(rebuild));
    // The log folded into the file, as a quit leaves it: the check looks at the file itself.
    check(bool(store.database().execute(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE);"))), "checkpoint");
    std::vector<double> plainOpen;
    // The same opening without the version set back, so the difference from the figure above is
    // what the migration costs.
    for (int i = 0; i < 3; ++i) {
        QElapsedTimer timer;
        timer.start();
        auto again = ClipStore::open(dir.path());
        check(again.hasValue(), "open");
        plainOpen.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    report(size, "open, current version (3 runs)", summarise(plainOpen));

    // What the checks add to a launch: the one at open runs on the main thread, the search
    // index walk on a worker.
    const QString path = dir.path() + QStringLiteral("/clip.db");
    report(size, "  of which the check at open", measure(5, [&] {
               const auto checked = StoreHealth::damage(path);
               check(checked && !*checked, "check at open");
           }));
    // The part of it that looks at the search table's structure record.
    report(size, "    of which the search table probe", measure(5, [&] {
               // A new connection each time, because a connection that has already opened the
               // search table would not do so again. Preparing the statement is enough to make
               // SQLite connect to the table, so it is not stepped.
               auto db = Database::openForReading(path);
               check(db.hasValue(), "open for reading");
               auto probe = (*db)->prepare(QStringLiteral("SELECT 1 FROM clip_fts LIMIT 0"));
               check(probe.hasValue(), "probe");
           }));
    report(size, "search index check (worker thread)", measure(3, [&] {
               check(!StoreHealth::searchIndexDamage(path), "search index check");
           }));

    // Clearing: what the caller waits for; the files may go on after it returns.
    QElapsedTimer clearing;
    clearing.start();
    // Comes last because nothing is left to measure afterwards, and runs once because a second
    // call would find an empty store.
    check(store.removeAll().hasValue(), "remove all");
    // With a single value the median and the p95 are the same number.
    report(size, "remove all (the caller's wait, 1 run)", summarise({double(clearing.nsecsElapsed()) / 1e6}));
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(std::atoi(argv[i]));
    // Without arguments all three sizes run, from the smallest up, so the quick figures come
    // first.
    if (sizes.empty())
        sizes = {1000, 10000, 100000};
    // Each size builds its own store in its own temporary folder, so one history does not affect
    // the figures of the next.
    for (int size : sizes)
        runSize(size);
    return 0;
}
