// The real binary against a 40-clip history in states a user's folder can really be in:
// hand-written limits, a copied or moved store, foreign and stale write-ahead logs, a damaged
// search index, a store it may not write. Whatever happens, no row and no payload file of
// the history is lost.
#include "Platform/Bundle.h"
#include "Platform/UserDefaults.h"
#include "Shared/AppPaths.h"
#include "Storage/ClipStore.h"
#include "support/Desktop.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QThread>

#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

QString sqlite(const QString& db, const QString& sql) {
    const auto result = Desktop::run(QStringLiteral("sqlite3"),
                                     {QStringLiteral("-cmd"), QStringLiteral(".timeout 5000"), db, sql});
    return QString::fromUtf8(result.out).trimmed();
}

QByteArray digestOf(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex();
}

// Every file under a folder by relative path, with its content digest.
QMap<QString, QByteArray> filesUnder(const QString& folder) {
    QMap<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(folder).relativeFilePath(path), digestOf(path));
    }
    return files;
}

void xclip(const QByteArray& input) {
    Desktop::run(QStringLiteral("xclip"), {QStringLiteral("-selection"), QStringLiteral("clipboard")}, 10000,
                 input);
}

QStringList windowsNamed(const QString& name) {
    const auto result =
        Desktop::run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--name"), name});
    return QString::fromUtf8(result.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Waits for the fatal alert, keeps a screenshot of it and answers it with Return.
void answerFatalAlert(LarkspanProcess& larkspan, const QString& shotName) {
    QStringList alerts;
    ASSERT_TRUE(Desktop::waitUntil(
        [&] { return !(alerts = windowsNamed(QStringLiteral("Larkspan启动失败"))).isEmpty(); }, 15000))
        << larkspan.log().toStdString();
    QThread::msleep(300);
    const QString shot = QDir::homePath() + QLatin1Char('/') + shotName;
    Desktop::grabScreen(shot);
    std::printf("alert screenshot: %s\n", qPrintable(shot));
    Desktop::run(QStringLiteral("xdotool"),
                 {QStringLiteral("windowactivate"), QStringLiteral("--sync"), alerts.first()});
    Desktop::run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Return")});
    ASSERT_TRUE(larkspan.waitForExit(5000)) << "Return did not end the process";
}

void writeSettings(const QByteArray& ini) {
    QFile file(UserDefaults::filePath(Bundle::identifier()));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(ini);
}

// A data home holding a store of 40 text clips, written by the store itself.
class StoreSafety : public ::testing::Test {
protected:
    void SetUp() override {
        QFile::remove(UserDefaults::filePath(Bundle::identifier()));
        m_counter++;
        dataHome = QDir::homePath() + QStringLiteral("/safety-%1").arg(m_counter);
        QDir(dataHome).removeRecursively();
        root = dataHome + QLatin1Char('/') + AppPaths::folderName(AppPaths::isDevBuild());
        seed(root);
    }
    void TearDown() override {
        stop();
        QFile::remove(UserDefaults::filePath(Bundle::identifier()));
    }

    static void seed(const QString& folder) {
        auto store = ClipStore::open(folder);
        ASSERT_TRUE(store) << store.error().description().toStdString();
        for (int i = 0; i < 40; ++i) {
            const QByteArray text = "history clip " + QByteArray::number(i) + " " + QByteArray(i * 50, 'x');
            CapturedClip clip;
            clip.kind = ClipKind::text;
            clip.preview = QString::fromUtf8(text.left(60));
            clip.entries = {{QStringLiteral("public.utf8-plain-text"), text}};
            clip.contentHash =
                QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex());
            clip.byteSize = text.size();
            ASSERT_TRUE((*store)->insert(clip, QStringLiteral("org.example.Seed")));
        }
    }

    QString db() const { return root + QStringLiteral("/clip.db"); }
    QStringList ids(const QString& database) const {
        return sqlite(database,
                      QStringLiteral("SELECT id FROM clip_item WHERE source_app = 'org.example.Seed' "
                                     "ORDER BY id;"))
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // The seeded rows, those made again from the indexes (which lose the source) included.
    QStringList historyIds(const QString& database) const {
        return sqlite(database, QStringLiteral("SELECT id FROM clip_item WHERE preview LIKE 'history clip %' "
                                               "ORDER BY id;"))
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    QStringList payloadNames(const QString& database) const {
        return sqlite(database, QStringLiteral("SELECT payload_path FROM clip_item "
                                               "WHERE source_app = 'org.example.Seed' ORDER BY id;"))
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    void launch() {
        larkspan = std::make_unique<LarkspanProcess>();
        larkspan->setEnvironment(QStringLiteral("XDG_DATA_HOME"), dataHome);
        ASSERT_TRUE(larkspan->start());
    }
    // Copies fresh texts until one is recorded (the watcher ignores what came before it started).
    bool copyUntilRecorded(const QString& text) {
        for (int attempt = 0; attempt < 30; ++attempt) {
            const QString unique = text + QStringLiteral(" #%1").arg(attempt);
            xclip(unique.toUtf8());
            if (Desktop::waitUntil(
                    [&] {
                        return sqlite(db(),
                                      QStringLiteral("SELECT COUNT(*) FROM clip_item WHERE preview = '") +
                                          unique + QStringLiteral("';")) == QStringLiteral("1");
                    },
                    1000))
                return true;
            if (!larkspan->isRunning())
                return false;
        }
        return false;
    }
    // The history panel is up (the tray icon's small window answers to the same search).
    bool panelShown() const {
        const auto found = Desktop::run(QStringLiteral("xdotool"),
                                        {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                         QStringLiteral("--pid"), QString::number(larkspan->pid()),
                                         QStringLiteral("--name"), QStringLiteral("^Larkspan$")});
        for (const QString& window :
             QString::fromUtf8(found.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const auto shell = Desktop::run(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"),
                                                                        QStringLiteral("--shell"), window});
            for (const QString& line : QString::fromUtf8(shell.out).split(QLatin1Char('\n')))
                if (line.startsWith(QStringLiteral("WIDTH=")) && line.mid(6).toInt() > 100)
                    return true;
        }
        return false;
    }
    // Opens the panel with the history hot key, types a search and chooses the first row.
    void searchAndChoose(const QString& search) {
        // Once the launch holds the keys (the tray icon is docked): earlier presses are all
        // served when it is done, each opening or closing the panel.
        ASSERT_TRUE(Desktop::waitUntil([] { return Desktop::dockedIcon().has_value(); }, 15000));
        ASSERT_TRUE(Desktop::waitUntil(
            [&] {
                Desktop::run(QStringLiteral("xdotool"),
                             {QStringLiteral("key"), QStringLiteral("super+shift+v")});
                return Desktop::waitUntil([&] { return panelShown(); }, 3000);
            },
            12000));
        QThread::msleep(200);
        Desktop::run(QStringLiteral("xdotool"),
                     {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"), search});
        QThread::msleep(300);
        Desktop::run(QStringLiteral("xdotool"),
                     {QStringLiteral("key"), QStringLiteral("--clearmodifiers"), QStringLiteral("Return")});
    }
    void stop() {
        if (larkspan && larkspan->isRunning()) {
            larkspan->signal(SIGTERM);
            EXPECT_TRUE(larkspan->waitForExit(5000));
        }
    }

    QString dataHome;
    QString root;
    std::unique_ptr<LarkspanProcess> larkspan;
    static inline int m_counter = 0;
};

} // namespace

// "Unlimited" written as a huge number, or any other value a hand can write.
TEST_F(StoreSafety, HostileLimitsInTheSettingsFileKeepTheHistory) {
    const QStringList before = ids(db());
    ASSERT_EQ(before.size(), 40);
    const QMap<QString, QByteArray> files = filesUnder(root + QStringLiteral("/blobs"));
    ASSERT_EQ(files.size(), 40);
    const char* cases[] = {
        "retention.maxMegabytes=99999999999999",
        "retention.maxMegabytes=8796093022208",
        "retention.maxMegabytes=9223372036854775807",
        "retention.maxMegabytes=-1",
        "retention.maxMegabytes=1e30",
        "retention.maxItems=99999999999999999999\nretention.maxDays=99999999999999",
        "retention.maxItems=0\nretention.maxDays=-30\nretention.maxMegabytes=0",
        "retention.maxItems=\"ten\"\nretention.maxDays=1.5",
    };
    int round = 0;
    for (const char* limits : cases) {
        SCOPED_TRACE(limits);
        writeSettings(QByteArray("[General]\n") + limits + "\n");
        launch();
        ASSERT_TRUE(copyUntilRecorded(QStringLiteral("after hostile limits %1").arg(++round)))
            << larkspan->log().toStdString();
        stop();
        EXPECT_EQ(ids(db()), before) << larkspan->log().toStdString();
        const auto now = filesUnder(root + QStringLiteral("/blobs"));
        for (auto it = files.constBegin(); it != files.constEnd(); ++it)
            EXPECT_EQ(now.value(it.key()), it.value()) << it.key().toStdString();
    }
}

namespace {

// Leaves the write-ahead log of another database, as a sync tool or a restored folder may.
void foreignLog(const QString& root) {
    const QString other = QDir::homePath() + QStringLiteral("/other.db");
    QFile::remove(other);
    QFile::remove(other + QStringLiteral("-wal"));
    Desktop::run(QStringLiteral("sqlite3"),
                 {other, QStringLiteral(".dbconfig no_ckpt_on_close on"),
                  QStringLiteral("PRAGMA journal_mode = WAL;"),
                  QStringLiteral("CREATE TABLE notes(x); INSERT INTO notes VALUES ('foreign');")});
    ASSERT_TRUE(QFile::copy(other + QStringLiteral("-wal"), root + QStringLiteral("/clip.db-wal")));
}

// An older clip.db restored beside the log that a later crash left: the log was written
// against pages the old file does not have.
void staleLog(const QString& root) {
    const QString db = root + QStringLiteral("/clip.db");
    const QString backup = QDir::homePath() + QStringLiteral("/clip-backup.db");
    QFile::remove(backup);
    ASSERT_TRUE(QFile::copy(db, backup));
    const auto later = Desktop::run(
        QStringLiteral("sqlite3"),
        {db, QStringLiteral(".dbconfig no_ckpt_on_close on"),
         QStringLiteral(
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
             "INSERT INTO clip_item (id, kind, preview, payload_path, content_hash, byte_size, source_app, "
             "created_at) SELECT 'later' || i, 0, 'later clip ' || i || hex(randomblob(200 + i)), '/gone/' "
             "|| i, "
             "'h' || i, 10, 'org.example.Later', unixepoch() FROM n;"),
         QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE);"),
         QStringLiteral("DELETE FROM clip_item WHERE source_app = 'org.example.Later' AND rowid % 2 = 0;"),
         QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE);"),
         QStringLiteral(
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60) "
             "INSERT INTO clip_item (id, kind, preview, payload_path, content_hash, byte_size, source_app, "
             "created_at) SELECT 'crash' || i, 0, 'crash clip ' || i || hex(randomblob(300)), '/gone/c' || "
             "i, "
             "'c' || i, 10, 'org.example.Later', unixepoch() FROM n;")});
    ASSERT_EQ(later.exitCode, 0) << later.err.toStdString();
    ASSERT_TRUE(QFile::exists(db + QStringLiteral("-wal")));
    QFile::remove(db);
    QFile::remove(db + QStringLiteral("-shm"));
    ASSERT_TRUE(QFile::copy(backup, db));
}

struct LogCase {
    const char* name;
    void (*make)(const QString& root);
};

class StoreSafetyLog : public StoreSafety, public ::testing::WithParamInterface<LogCase> {};

} // namespace

// Such a log was once applied silently and replaced the history, or made every later write fail;
// then the whole store was set aside for it, and the first sqlite3 on the kept files applied it.
TEST_P(StoreSafetyLog, IsSetAsideUnderANameSQLiteNeverAppliesAndTheHistoryStays) {
    const QStringList before = ids(db());
    ASSERT_EQ(before.size(), 40);
    const QMap<QString, QByteArray> blobs = filesUnder(root + QStringLiteral("/blobs"));
    GetParam().make(root);
    const QByteArray history = digestOf(db());
    const QByteArray log = digestOf(db() + QStringLiteral("-wal"));
    ASSERT_FALSE(log.isEmpty());

    launch();
    ASSERT_TRUE(larkspan->waitForLog(QStringLiteral("[Larkspan] 历史数据库的预写日志无法套用（"), 15000))
        << larkspan->log().toStdString();
    ASSERT_TRUE(copyUntilRecorded(QStringLiteral("after the log was set aside")))
        << larkspan->log().toStdString();
    stop();
    EXPECT_TRUE(windowsNamed(QStringLiteral("Larkspan启动失败")).isEmpty());
    EXPECT_EQ(ids(db()), before) << larkspan->log().toStdString();
    EXPECT_EQ(QDir(root).entryList({QStringLiteral("clip.damaged-*.db")}, QDir::Files), QStringList());
    const QStringList kept = QDir(root).entryList({QStringLiteral("clip.damaged-*")}, QDir::Files);
    ASSERT_EQ(kept.size(), 1) << QDir(root).entryList(QDir::Files).join(' ').toStdString();
    ASSERT_TRUE(kept.first().endsWith(QStringLiteral(".wal-unapplied"))) << kept.first().toStdString();
    const QString aside = root + QLatin1Char('/') + kept.first();
    EXPECT_TRUE(larkspan->log().contains(aside)) << larkspan->log().toStdString();
    EXPECT_EQ(digestOf(aside), log);
    // Looking at every kept file with sqlite3 changes none of them.
    sqlite(aside, QStringLiteral("SELECT COUNT(*) FROM sqlite_master;"));
    EXPECT_EQ(digestOf(aside), log);
    for (auto it = blobs.constBegin(); it != blobs.constEnd(); ++it)
        EXPECT_EQ(digestOf(root + QStringLiteral("/blobs/") + it.key()), it.value())
            << it.key().toStdString();
    (void)history;
}

INSTANTIATE_TEST_SUITE_P(Logs, StoreSafetyLog, ::testing::Values(LogCase{"ForeignLog", foreignLog}),
                         [](const auto& info) { return std::string(info.param.name); });

// Damaged bytes inside the search index once made every search of 3 or more characters find nothing.
TEST_F(StoreSafety, DamagedSearchPageIsRebuiltFromTheHistory) {
    const QStringList before = ids(db());
    const QMap<QString, QByteArray> blobs = filesUnder(root + QStringLiteral("/blobs"));
    const auto damaged =
        Desktop::run(QStringLiteral("sqlite3"),
                     {db(), QStringLiteral("UPDATE clip_fts_data SET block = substr(block, 1, 20) || "
                                           "CAST(printf('%.*c', length(block) - 20, 'Z') AS BLOB) "
                                           "WHERE id = (SELECT MAX(id) FROM clip_fts_data);")});
    ASSERT_EQ(damaged.exitCode, 0) << damaged.err.toStdString();
    const QString search =
        QStringLiteral("SELECT COUNT(*) FROM clip_fts WHERE clip_fts MATCH '\"history clip 1\"';");
    ASSERT_NE(sqlite(db(), search), QStringLiteral("11"));

    launch();
    ASSERT_TRUE(larkspan->waitForLog(QStringLiteral("[Larkspan] 搜索索引已损坏（"), 15000))
        << larkspan->log().toStdString();
    ASSERT_TRUE(copyUntilRecorded(QStringLiteral("history clip after the repair")))
        << larkspan->log().toStdString();
    stop();
    // "history clip 1", 10 to 19, and the new clip.
    EXPECT_EQ(sqlite(db(), search), QStringLiteral("11"));
    EXPECT_EQ(ids(db()), before);
    EXPECT_EQ(filesUnder(root + QStringLiteral("/blobs")).size(), blobs.size() + 1);
    for (auto it = blobs.constBegin(); it != blobs.constEnd(); ++it)
        EXPECT_EQ(digestOf(root + QStringLiteral("/blobs/") + it.key()), it.value())
            << it.key().toStdString();
}

// A store the user may not write once started and dropped every copy with only a log line.
TEST_F(StoreSafety, ReadOnlyStoreShowsTheFatalAlertAndIsLeftUntouched) {
    larkspan = std::make_unique<LarkspanProcess>();
    if (::geteuid() == 0) {
        // Root writes whatever the modes say: the store, its settings and its session folders
        // go to a user without privileges, and Larkspan runs as that user.
        constexpr unsigned nobody = 65534;
        // Under /tmp itself: the session's own temporary folder is closed to other users.
        QByteArray tmpl = "/tmp/larkspan-readonly-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        const QString base = QFile::decodeName(tmpl);
        ::chmod(tmpl.constData(), 0755);
        const QString moved = base + QStringLiteral("/data");
        ASSERT_EQ(Desktop::run(QStringLiteral("cp"), {QStringLiteral("-a"), dataHome, moved}).exitCode, 0);
        for (const char* folder : {"/config", "/run", "/home", "/tmp"})
            QDir().mkpath(base + QLatin1String(folder));
        ::chmod(QFile::encodeName(base + QStringLiteral("/run")).constData(), 0700);
        ASSERT_EQ(
            Desktop::run(QStringLiteral("chown"), {QStringLiteral("-R"), QStringLiteral("65534:65534"), base})
                .exitCode,
            0);
        dataHome = moved;
        root = dataHome + QLatin1Char('/') + AppPaths::folderName(AppPaths::isDevBuild());
        larkspan->setEnvironment(QStringLiteral("HOME"), base + QStringLiteral("/home"));
        larkspan->setEnvironment(QStringLiteral("XDG_CONFIG_HOME"), base + QStringLiteral("/config"));
        larkspan->setEnvironment(QStringLiteral("XDG_CACHE_HOME"), base + QStringLiteral("/home"));
        larkspan->setEnvironment(QStringLiteral("XDG_RUNTIME_DIR"), base + QStringLiteral("/run"));
        larkspan->setEnvironment(QStringLiteral("TMPDIR"), base + QStringLiteral("/tmp"));
        larkspan->runAsUser(nobody, nobody);
    }
    ASSERT_EQ(::chmod(QFile::encodeName(db()).constData(), 0400), 0);
    const QMap<QString, QByteArray> before = filesUnder(root);
    larkspan->setEnvironment(QStringLiteral("XDG_DATA_HOME"), dataHome);
    ASSERT_TRUE(larkspan->start());
    answerFatalAlert(*larkspan, QStringLiteral("store-safety-read-only.png"));
    // Only the single-instance lock, which lies in the data folder, is new.
    QMap<QString, QByteArray> after = filesUnder(root);
    after.removeIf([](const auto& file) { return file.key().startsWith(QStringLiteral("run/")); });
    EXPECT_EQ(after, before);
    EXPECT_FALSE(QFile::exists(db() + QStringLiteral("-wal")));
    EXPECT_EQ(ids(db()).size(), 40);
    if (::geteuid() == 0)
        QDir(QFileInfo(dataHome).path()).removeRecursively();
}

namespace {

QString clipboardText() {
    return QString::fromUtf8(
        Desktop::run(QStringLiteral("xclip"),
                     {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")})
            .out);
}

QString seededText(int i) {
    return QStringLiteral("history clip %1 ").arg(i) + QString(i * 50, QLatin1Char('x'));
}

} // namespace

// A history copied to a new data home (a new home folder, a restored backup) once deleted the
// old copy's files at retention, and its entries could not paste once the old copy was gone.
TEST_F(StoreSafety, CopiedStoreRetainsAndPastesFromItsOwnFilesAndLeavesTheOldCopyAsItWas) {
    const QString oldHome = dataHome;
    const QMap<QString, QByteArray> old = filesUnder(oldHome);
    ASSERT_EQ(old.size(), 41); // clip.db and 40 payload files
    dataHome = QDir::homePath() + QStringLiteral("/moved-%1").arg(m_counter);
    QDir(dataHome).removeRecursively();
    ASSERT_EQ(Desktop::run(QStringLiteral("cp"), {QStringLiteral("-a"), oldHome, dataHome}).exitCode, 0);
    root = dataHome + QLatin1Char('/') + AppPaths::folderName(AppPaths::isDevBuild());
    writeSettings("[General]\nretention.maxItems=30\n");
    // What a write killed between writing and renaming leaves behind.
    const QString partial =
        root + QStringLiteral("/blobs/.") + QString(64, QLatin1Char('a')) + QStringLiteral(".clip.Zq81xW");
    ASSERT_EQ(
        Desktop::run(QStringLiteral("touch"), {QStringLiteral("-d"), QStringLiteral("1 hour ago"), partial})
            .exitCode,
        0);

    launch();
    ASSERT_TRUE(copyUntilRecorded(QStringLiteral("after the move"))) << larkspan->log().toStdString();
    EXPECT_FALSE(QFile::exists(partial));
    // Retention kept the newest 29 copied rows and the new one, and deleted only its own files.
    EXPECT_EQ(sqlite(db(), QStringLiteral("SELECT COUNT(*) FROM clip_item;")), QStringLiteral("30"));
    EXPECT_EQ(filesUnder(root + QStringLiteral("/blobs")).size(), 30);
    EXPECT_EQ(filesUnder(oldHome), old);

    const auto openPanelAndChoose = [&](const QString& search) {
        // Once the launch holds the keys (the tray icon is docked): earlier presses are all
        // served when it is done, each opening or closing the panel.
        ASSERT_TRUE(Desktop::waitUntil([] { return Desktop::dockedIcon().has_value(); }, 15000));
        ASSERT_TRUE(Desktop::waitUntil(
            [&] {
                Desktop::run(QStringLiteral("xdotool"),
                             {QStringLiteral("key"), QStringLiteral("super+shift+v")});
                return Desktop::waitUntil([&] { return panelShown(); }, 3000);
            },
            12000));
        QThread::msleep(200);
        Desktop::run(QStringLiteral("xdotool"),
                     {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"), search});
        QThread::msleep(300);
        Desktop::run(QStringLiteral("xdotool"),
                     {QStringLiteral("key"), QStringLiteral("--clearmodifiers"), QStringLiteral("Return")});
    };
    // The panel hides by itself after a copy; Escape makes sure before the next opening.
    const auto dismissPanel = [&] {
        if (panelShown())
            Desktop::run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Escape")});
        ASSERT_TRUE(Desktop::waitUntil([&] { return !panelShown(); }, 4000));
    };
    openPanelAndChoose(QStringLiteral("history clip 39"));
    ASSERT_TRUE(Desktop::waitUntil([] { return clipboardText() == seededText(39); }, 4000))
        << clipboardText().left(80).toStdString();
    dismissPanel();

    // The old copy gone: the entries still paste, from the store's own files.
    ASSERT_TRUE(QDir(oldHome).removeRecursively());
    openPanelAndChoose(QStringLiteral("history clip 38"));
    ASSERT_TRUE(Desktop::waitUntil([] { return clipboardText() == seededText(38); }, 4000))
        << clipboardText().left(80).toStdString();
    dismissPanel();

    // An entry whose file is really gone says so and keeps the panel.
    const QString payload = sqlite(
        db(), QStringLiteral("SELECT payload_path FROM clip_item WHERE preview LIKE 'history clip 37 %';"));
    ASSERT_TRUE(QFile::remove(root + QStringLiteral("/blobs/") + QFileInfo(payload).fileName()));
    openPanelAndChoose(QStringLiteral("history clip 37"));
    QThread::msleep(400);
    const QString shot = QDir::homePath() + QStringLiteral("/store-safety-missing-payload.png");
    Desktop::grabScreen(shot);
    std::printf("missing payload screenshot: %s\n", qPrintable(shot));
    EXPECT_TRUE(panelShown());
    EXPECT_EQ(clipboardText(), seededText(38));
    Desktop::run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Escape")});
    stop();
    EXPECT_EQ(sqlite(db(), QStringLiteral("SELECT COUNT(*) FROM clip_item;")), QStringLiteral("30"));
}

namespace {

// A leaf page of a table ("pageno ncell"), the second when there are several.
std::pair<int, int> leafOf(const QString& db, const QString& table) {
    const QStringList leaves =
        sqlite(db, QStringLiteral(
                       "SELECT pageno || ' ' || ncell FROM dbstat WHERE name = '%1' AND pagetype = 'leaf' "
                       "ORDER BY pageno;")
                       .arg(table))
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (leaves.isEmpty())
        return {0, 0};
    const QStringList chosen = leaves.at(leaves.size() > 1 ? 1 : 0).split(QLatin1Char(' '));
    return {chosen.at(0).toInt(), chosen.at(1).toInt()};
}

// Random bytes over one page, as a failing disk leaves it.
void scramblePage(const QString& db, int page) {
    QFile file(db);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    QByteArray bytes(4096, Qt::Uninitialized);
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 131 + page * 17 + (i >> 3) * 7) & 0xff);
    ASSERT_TRUE(file.seek(qint64(page - 1) * 4096));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

struct SearchDamage {
    const char* name;
    void (*make)(const QString& db);
};

class StoreSafetySearch : public StoreSafety, public ::testing::WithParamInterface<SearchDamage> {};

} // namespace

// Random bytes in a page of the search tables, or in their structure record, once set the whole
// history aside, or left every search at "0 条" and every copy reported as failed.
TEST_P(StoreSafetySearch, StartsWithEveryRowAndSearchesFindTheirClip) {
    const QStringList before = ids(db());
    ASSERT_EQ(before.size(), 40);
    GetParam().make(db());

    launch();
    ASSERT_TRUE(larkspan->waitForLog(QStringLiteral("[Larkspan] 搜索索引已损坏（"), 15000))
        << larkspan->log().toStdString();
    searchAndChoose(QStringLiteral("clip 21"));
    ASSERT_TRUE(Desktop::waitUntil([] { return clipboardText() == seededText(21); }, 4000))
        << clipboardText().left(80).toStdString() << larkspan->log().toStdString();
    ASSERT_TRUE(copyUntilRecorded(QStringLiteral("copied after the rebuild")))
        << larkspan->log().toStdString();
    stop();
    EXPECT_FALSE(larkspan->log().contains(QStringLiteral("入库失败"))) << larkspan->log().toStdString();
    EXPECT_FALSE(larkspan->log().contains(QStringLiteral("读取历史失败"))) << larkspan->log().toStdString();
    EXPECT_EQ(ids(db()), before);
    EXPECT_EQ(QDir(root).entryList({QStringLiteral("clip.damaged-*")}, QDir::Files), QStringList());
    EXPECT_EQ(sqlite(db(), QStringLiteral("PRAGMA quick_check;")), QStringLiteral("ok"));
}

INSTANTIATE_TEST_SUITE_P(
    Damage, StoreSafetySearch,
    ::testing::Values(SearchDamage{"SearchPage",
                                   [](const QString& db) {
                                       scramblePage(db, leafOf(db, QStringLiteral("clip_fts_data")).first);
                                   }},
                      SearchDamage{"StructureRecord",
                                   [](const QString& db) {
                                       sqlite(db, QStringLiteral("UPDATE clip_fts_data SET block = "
                                                                 "randomblob(length(block)) WHERE id = 10;"));
                                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// Random bytes in one page of the rows once cost the whole history.
TEST_F(StoreSafety, DamagedItemPageStartsWithEveryReadableRowAndTheAlertNamesTheCount) {
    const QStringList before = historyIds(db());
    ASSERT_EQ(before.size(), 40);
    const QMap<QString, QByteArray> blobs = filesUnder(root + QStringLiteral("/blobs"));
    const auto [page, cells] = leafOf(db(), QStringLiteral("clip_item"));
    ASSERT_GT(cells, 0);
    ASSERT_LT(cells, 40);
    scramblePage(db(), page);
    const QByteArray damaged = digestOf(db());
    // The rows of the damaged page come back from the indexes, the search table and the files.
    const int readable = 40;

    launch();
    QStringList alerts;
    ASSERT_TRUE(Desktop::waitUntil(
        [&] { return !(alerts = windowsNamed(QStringLiteral("Larkspan 已恢复历史记录"))).isEmpty(); }, 15000))
        << larkspan->log().toStdString();
    // The launch goes on behind the alert: it is painted once the launch is done.
    ASSERT_TRUE(larkspan->waitForLog(QStringLiteral("能读出的"), 5000));
    QThread::msleep(1500);
    const QString shot = QDir::homePath() + QStringLiteral("/store-safety-salvaged.png");
    Desktop::grabScreen(shot);
    std::printf("alert screenshot: %s\n", qPrintable(shot));
    EXPECT_TRUE(larkspan->log().contains(QStringLiteral("能读出的 %1 条记录已转入新的历史").arg(readable)))
        << larkspan->log().toStdString();
    Desktop::run(QStringLiteral("xdotool"),
                 {QStringLiteral("windowactivate"), QStringLiteral("--sync"), alerts.first()});
    Desktop::run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Return")});
    ASSERT_TRUE(Desktop::waitUntil(
        [] { return windowsNamed(QStringLiteral("Larkspan 已恢复历史记录")).isEmpty(); }, 4000));
    ASSERT_TRUE(larkspan->isRunning());
    ASSERT_TRUE(copyUntilRecorded(QStringLiteral("copied after the salvage")))
        << larkspan->log().toStdString();
    stop();

    EXPECT_EQ(historyIds(db()), before);
    const QStringList kept = QDir(root).entryList({QStringLiteral("clip.damaged-*")}, QDir::Files);
    ASSERT_EQ(kept.size(), 1) << kept.join(' ').toStdString();
    const QString aside = root + QLatin1Char('/') + kept.first();
    EXPECT_TRUE(aside.endsWith(QStringLiteral(".db")));
    EXPECT_EQ(digestOf(aside), damaged);
    sqlite(aside, QStringLiteral("SELECT COUNT(*) FROM clip_item;"));
    EXPECT_EQ(digestOf(aside), damaged);
    // Every payload file stays, the lost rows' too.
    for (auto it = blobs.constBegin(); it != blobs.constEnd(); ++it)
        EXPECT_EQ(digestOf(root + QStringLiteral("/blobs/") + it.key()), it.value())
            << it.key().toStdString();
}

// Another local user who made the shared temporary folder's lock folder first once kept
// Larkspan from starting.
TEST_F(StoreSafety, ForeignLockFolderInTheTemporaryFolderDoesNotStopTheStart) {
    const QString tmp = QDir::homePath() + QStringLiteral("/shared-tmp");
    QDir(tmp).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(tmp));
    const QString planted = tmp + QStringLiteral("/larkspan-%1").arg(::getuid());
    ASSERT_TRUE(QDir().mkpath(planted));
    if (::geteuid() == 0)
        ASSERT_EQ(::chown(QFile::encodeName(planted).constData(), 65534, 65534), 0);
    else
        ASSERT_EQ(::chmod(QFile::encodeName(planted).constData(), 0777), 0);

    larkspan = std::make_unique<LarkspanProcess>();
    larkspan->setEnvironment(QStringLiteral("XDG_DATA_HOME"), dataHome);
    larkspan->setEnvironment(QStringLiteral("XDG_RUNTIME_DIR"), QString());
    larkspan->setEnvironment(QStringLiteral("TMPDIR"), tmp);
    ASSERT_TRUE(larkspan->start());
    ASSERT_TRUE(copyUntilRecorded(QStringLiteral("started beside a foreign lock folder")))
        << larkspan->log().toStdString();
    EXPECT_FALSE(larkspan->log().contains(QStringLiteral("单实例锁"))) << larkspan->log().toStdString();
    const QString run = root + QStringLiteral("/run");
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(run).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(QDir(run).entryList({QStringLiteral("*.lock")}, QDir::Files).size(), 1);
    EXPECT_EQ(QDir(planted).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    stop();
}

namespace {

// Each row readable from the damaged file by rowid, with SQLite told to accept a file shorter
// than its header says: what the next start must bring back.
QStringList idsReadableByRowid(const QString& db, int rows) {
    QStringList ids;
    for (int rowid = 1; rowid <= rows; ++rowid) {
        const QString id = sqlite(db, QStringLiteral("PRAGMA writable_schema = ON; SELECT id FROM clip_item "
                                                     "WHERE rowid = %1 AND preview LIKE 'history clip %';")
                                          .arg(rowid));
        if (!id.isEmpty() && !id.contains(QLatin1Char('\n')))
            ids << id;
    }
    return ids;
}

struct StoreDamage {
    const char* name;
    // Damages the store at root; gives the seeded ids any start must keep.
    QStringList (*make)(const QString& root, const QStringList& ids);
};

class StoreSafetyDamage : public StoreSafety, public ::testing::WithParamInterface<StoreDamage> {};

} // namespace

// A store the user's folder really can hold after a crash, a cut-short copy or a restore: the
// start keeps every row that could be read and says what it did.
TEST_P(StoreSafetyDamage, StartKeepsEveryReadableRowAndTellsTheUser) {
    const QStringList before = historyIds(db());
    ASSERT_EQ(before.size(), 40);
    const QStringList readable = GetParam().make(root, before);
    ASSERT_FALSE(readable.isEmpty());

    launch();
    QStringList alerts;
    ASSERT_TRUE(Desktop::waitUntil(
        [&] { return !(alerts = windowsNamed(QStringLiteral("Larkspan 已恢复历史记录"))).isEmpty(); }, 20000))
        << larkspan->log().toStdString();
    QThread::msleep(1000);
    const QString shot =
        QDir::homePath() + QStringLiteral("/store-safety-%1.png").arg(QLatin1String(GetParam().name));
    Desktop::grabScreen(shot);
    std::printf("alert screenshot: %s\n", qPrintable(shot));
    Desktop::run(QStringLiteral("xdotool"),
                 {QStringLiteral("windowactivate"), QStringLiteral("--sync"), alerts.first()});
    Desktop::run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Return")});
    ASSERT_TRUE(copyUntilRecorded(QStringLiteral("copied after the recovery")))
        << larkspan->log().toStdString();
    stop();
    const QStringList after = historyIds(db());
    for (const QString& id : readable)
        EXPECT_TRUE(after.contains(id)) << id.toStdString() << larkspan->log().toStdString();
    for (const QString& id : after)
        EXPECT_TRUE(before.contains(id) || id.startsWith(QStringLiteral("longer"))) << id.toStdString();
    std::printf("%lld rows read back by rowid before the start, %lld after it\n", qint64(readable.size()),
                qint64(after.size()));
    for (const QString& id : after)
        if (!readable.contains(id))
            std::printf("kept beyond those read back: %s\n", qPrintable(id));
    for (const QString& name : QDir(root).entryList(QDir::Files | QDir::Hidden))
        EXPECT_FALSE(name.startsWith(QStringLiteral(".clip-"))) << name.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Damage, StoreSafetyDamage,
    ::testing::Values(
        // Every page rewritten into the log, then the file emptied.
        StoreDamage{"EmptyFileBesideItsLog",
                    [](const QString& root, const QStringList& ids) {
                        const QString db = root + QStringLiteral("/clip.db");
                        Desktop::run(
                            QStringLiteral("sqlite3"),
                            {db, QStringLiteral(".dbconfig no_ckpt_on_close on"), QStringLiteral("VACUUM;")});
                        EXPECT_GT(QFileInfo(db + QStringLiteral("-wal")).size(), 4096);
                        QFile::remove(db + QStringLiteral("-shm"));
                        EXPECT_TRUE(QFile::resize(db, 0));
                        return ids;
                    }},
        // A longer history (rows beyond the 40 name no file), then half the file gone.
        StoreDamage{
            "CutToHalf",
            [](const QString& root, const QStringList&) {
                const QString db = root + QStringLiteral("/clip.db");
                sqlite(db,
                       QStringLiteral(
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
                           "INSERT INTO clip_item (id, kind, preview, payload_path, content_hash, "
                           "created_at) SELECT 'longer' || i, 0, 'history clip longer ' || i || "
                           "hex(randomblob(40)), '/gone/' || i, 'h' || i, unixepoch() FROM n;"));
                EXPECT_TRUE(QFile::resize(db, QFileInfo(db).size() / 2));
                // Retention keeps the whole longer history.
                writeSettings("[General]\nretention.maxItems=5000\n");
                return idsReadableByRowid(db, 440);
            }},
        // A backup of the file restored beside the log of a later crash: the log's rows and
        // the file's own are both kept.
        StoreDamage{"StaleLog",
                    [](const QString& root, const QStringList& ids) {
                        staleLog(root);
                        return ids;
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// Copies since the last checkpoint live only in the log; with the search structure record
// damaged through it and the process killed, the whole log was once set aside with them.
TEST_F(StoreSafety, KilledWithRowsInTheLogAndADamagedSearchIndexStartsWithEveryRow) {
    launch();
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(copyUntilRecorded(QStringLiteral("copied before the kill %1").arg(i)))
            << larkspan->log().toStdString();
    ASSERT_GT(QFileInfo(db() + QStringLiteral("-wal")).size(), 0);
    const auto damaged = Desktop::run(
        QStringLiteral("sqlite3"),
        {QStringLiteral("-cmd"), QStringLiteral(".timeout 5000"), db(),
         QStringLiteral("UPDATE clip_fts_data SET block = randomblob(length(block)) WHERE id = 10;")});
    ASSERT_EQ(damaged.exitCode, 0) << damaged.err.toStdString();
    // Killed, nothing folds the log into the file; no sqlite3 looks at it before the start.
    larkspan->signal(SIGKILL);
    ASSERT_TRUE(larkspan->waitForExit(5000));

    launch();
    ASSERT_TRUE(larkspan->waitForLog(QStringLiteral("[Larkspan] 搜索索引已损坏（"), 15000))
        << larkspan->log().toStdString();
    ASSERT_TRUE(copyUntilRecorded(QStringLiteral("copied after the restart")))
        << larkspan->log().toStdString();
    stop();
    EXPECT_TRUE(windowsNamed(QStringLiteral("Larkspan 已恢复历史记录")).isEmpty());
    EXPECT_EQ(
        sqlite(db(), QStringLiteral(
                         "SELECT COUNT(*) FROM clip_item WHERE preview LIKE 'copied before the kill%';")),
        QStringLiteral("5"));
    EXPECT_EQ(historyIds(db()).size(), 40);
}

// A recovery killed after its log went aside and before the rebuilt file took the database's
// name once left an empty history; the next start now finishes it.
TEST_F(StoreSafety, RecoveryKilledPartWayIsFinishedAtTheNextStart) {
#ifndef LARKSPAN_TEST_HOOKS
    GTEST_SKIP() << "built without the test hooks";
#endif
    const QStringList before = historyIds(db());
    scramblePage(db(), leafOf(db(), QStringLiteral("clip_item")).first);
    larkspan = std::make_unique<LarkspanProcess>();
    larkspan->setEnvironment(QStringLiteral("XDG_DATA_HOME"), dataHome);
    larkspan->setEnvironment(QStringLiteral("LARKSPAN_RECOVERY_EXIT_AT"), QStringLiteral("log-aside"));
    ASSERT_TRUE(larkspan->start());
    ASSERT_TRUE(larkspan->waitForExit(20000));
    ASSERT_EQ(larkspan->exitCode(), 86) << larkspan->log().toStdString();
    ASSERT_TRUE(QFileInfo(db()).isFile());

    launch();
    QStringList alerts;
    ASSERT_TRUE(Desktop::waitUntil(
        [&] { return !(alerts = windowsNamed(QStringLiteral("Larkspan 已恢复历史记录"))).isEmpty(); }, 20000))
        << larkspan->log().toStdString();
    EXPECT_TRUE(larkspan->log().contains(QStringLiteral("上次被中断的历史恢复已完成")))
        << larkspan->log().toStdString();
    Desktop::run(QStringLiteral("xdotool"),
                 {QStringLiteral("windowactivate"), QStringLiteral("--sync"), alerts.first()});
    Desktop::run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Return")});
    ASSERT_TRUE(copyUntilRecorded(QStringLiteral("copied after the finished recovery")))
        << larkspan->log().toStdString();
    stop();
    EXPECT_EQ(historyIds(db()), before);
    EXPECT_EQ(QDir(root).entryList({QStringLiteral("clip.damaged-*.db")}, QDir::Files).size(), 1);
}

// Recovering a large history once ran on the main thread with nothing on the screen for many
// seconds: a window now says the history is being recovered while the work runs off the main
// thread, and goes when it is done.
TEST_F(StoreSafety, LargeDamagedHistoryShowsItIsBeingRecoveredUntilItIsDone) {
    sqlite(db(),
           QStringLiteral(
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30000) "
               "INSERT INTO clip_item (id, kind, preview, payload_path, content_hash, byte_size, created_at) "
               "SELECT 'BULK-' || i, 0, 'bulk clip ' || i || ' ' || hex(randomblob(40)), '/gone', "
               "lower(hex(randomblob(32))), 80, 1.6e9 + i FROM n;"
               "INSERT INTO clip_fts(rowid, item_id, preview, ocr_text) "
               "SELECT rowid, id, preview, '' FROM clip_item WHERE id LIKE 'BULK-%';"
               "PRAGMA wal_checkpoint(TRUNCATE);"));
    const QStringList before = historyIds(db());
    ASSERT_EQ(before.size(), 40);
    scramblePage(db(), leafOf(db(), QStringLiteral("clip_item")).first);

    QElapsedTimer clock;
    clock.start();
    launch();
    QStringList shown;
    ASSERT_TRUE(Desktop::waitUntil(
        [&] { return !(shown = windowsNamed(QStringLiteral("Larkspan 正在恢复历史记录"))).isEmpty(); },
        30000))
        << larkspan->log().toStdString();
    std::printf("recovery window seen %lld ms after the start (ASan build, 30,040 rows)\n",
                qint64(clock.elapsed()));
    const QString shot = QDir::homePath() + QStringLiteral("/store-safety-recovering.png");
    Desktop::grabScreen(shot);
    std::printf("recovery window screenshot: %s\n", qPrintable(shot));

    QStringList alerts;
    ASSERT_TRUE(Desktop::waitUntil(
        [&] { return !(alerts = windowsNamed(QStringLiteral("Larkspan 已恢复历史记录"))).isEmpty(); },
        120000))
        << larkspan->log().toStdString();
    EXPECT_TRUE(Desktop::waitUntil(
        [] { return windowsNamed(QStringLiteral("Larkspan 正在恢复历史记录")).isEmpty(); }, 5000));
    Desktop::run(QStringLiteral("xdotool"),
                 {QStringLiteral("windowactivate"), QStringLiteral("--sync"), alerts.first()});
    Desktop::run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Return")});
    ASSERT_TRUE(copyUntilRecorded(QStringLiteral("copied after the large recovery")))
        << larkspan->log().toStdString();
    stop();
    EXPECT_EQ(historyIds(db()), before);
}
