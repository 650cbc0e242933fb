// The real binary on a real history, through what once cost rows while it ran: a picture larger
// than the size limit, a write that throws on the store's writing thread, and a search index
// damaged under it. Every row readable before stays readable, and later copies are recorded.
#include "Platform/Bundle.h"
#include "Platform/UserDefaults.h"
#include "Shared/AppPaths.h"
#include "Storage/ClipStore.h"
#include "support/Desktop.h"
#include "support/NoiseImage.h"
#include "support/StoreFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <csignal>

#include <gtest/gtest.h>

namespace {

QString sqlite(const QString& db, const QString& sql) {
    const auto result = Desktop::run(QStringLiteral("sqlite3"),
                                     {QStringLiteral("-cmd"), QStringLiteral(".timeout 5000"), db, sql});
    return QString::fromUtf8(result.out).trimmed();
}

QStringList lines(const QString& text) {
    return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Offers a picture file on the clipboard as image/png.
void copyPicture(const QString& path) {
    Desktop::run(QStringLiteral("xclip"),
                 {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-t"),
                  QStringLiteral("image/png"), QStringLiteral("-i"), path});
}

class HistoryKept : public ::testing::Test {
protected:
    void SetUp() override {
        QFile::remove(UserDefaults::filePath(Bundle::identifier()));
        dataHome = QDir::homePath() + QStringLiteral("/kept-%1").arg(++s_counter);
        QDir(dataHome).removeRecursively();
        root = dataHome + QLatin1Char('/') + AppPaths::folderName(AppPaths::isDevBuild());
        db = root + QStringLiteral("/clip.db");
    }
    void TearDown() override {
        stop();
        QFile::remove(UserDefaults::filePath(Bundle::identifier()));
    }

    // Texts written by the store itself, oldest first; a text given as a size is that many
    // bytes long.
    void seed(const QList<qint64>& sizes) {
        auto store = ClipStore::open(root);
        ASSERT_TRUE(store) << store.error().description().toStdString();
        int n = 0;
        for (const qint64 size : sizes) {
            const QString head = QStringLiteral("history clip %1 ").arg(n++);
            CapturedClip clip =
                StoreFiles::textClip(head + QString(std::max<qint64>(size - head.size(), 0), u'x'));
            clip.preview = head.trimmed();
            ASSERT_TRUE((*store)->insert(clip, QStringLiteral("org.example.Seed")));
        }
    }
    QStringList rows(const QString& condition = QStringLiteral("1")) const {
        return lines(
            sqlite(db, QStringLiteral("SELECT preview FROM clip_item WHERE %1 ORDER BY created_at, rowid;")
                           .arg(condition)));
    }
    int blobFiles() const { return int(QDir(root + QStringLiteral("/blobs")).entryList(QDir::Files).size()); }

    void launch(const QList<QPair<QString, QString>>& environment = {}) {
        larkspan = std::make_unique<LarkspanProcess>();
        larkspan->setEnvironment(QStringLiteral("XDG_DATA_HOME"), dataHome);
        for (const auto& [name, value] : environment)
            larkspan->setEnvironment(name, value);
        ASSERT_TRUE(larkspan->start());
        ASSERT_TRUE(larkspan->waitUntilReady()) << larkspan->log().toStdString();
    }
    // Copies fresh texts until one is recorded (the watcher ignores what came before it
    // started); the text recorded.
    QString copyUntilRecorded(const QString& text) {
        for (int attempt = 0; attempt < 30; ++attempt) {
            const QString unique = text + QStringLiteral(" #%1").arg(attempt);
            Desktop::run(QStringLiteral("xclip"), {QStringLiteral("-selection"), QStringLiteral("clipboard")},
                         10000, unique.toUtf8());
            if (Desktop::waitUntil(
                    [&] { return rows(QStringLiteral("preview = '%1'").arg(unique)).size() == 1; }, 1000))
                return unique;
            if (!larkspan->isRunning())
                return {};
        }
        return {};
    }
    void stop() {
        if (larkspan && larkspan->isRunning()) {
            larkspan->signal(SIGTERM);
            EXPECT_TRUE(larkspan->waitForExit(5000));
            EXPECT_EQ(larkspan->exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(larkspan->exitCode(), 0) << larkspan->log().toStdString();
        }
    }

    QString dataHome;
    QString root;
    QString db;
    std::unique_ptr<LarkspanProcess> larkspan;
    static inline int s_counter = 0;
};

} // namespace

// One 61 MB picture with a 50 MB limit once deleted every unpinned row, itself included.
TEST_F(HistoryKept, PictureLargerThanTheSizeLimitIsNotRecordedAndDeletesNothing) {
    constexpr qint64 mib = 1 << 20;
    // Three large texts (36 MB), then small ones: within the limit until a large picture comes.
    seed({12 * mib, 12 * mib, 12 * mib, 100, 200, 300});
    QFile settings(UserDefaults::filePath(Bundle::identifier()));
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly | QIODevice::Truncate));
    settings.write("[General]\nretention.maxMegabytes=50\n");
    settings.close();
    launch();
    QStringList copies;
    for (int i = 0; i < 5; ++i) {
        copies << copyUntilRecorded(QStringLiteral("small copy %1").arg(i));
        ASSERT_FALSE(copies.last().isEmpty()) << larkspan->log().toStdString();
    }
    const QStringList before = rows();
    ASSERT_EQ(before.size(), 11);
    const int filesBefore = blobFiles();

    // About 61 MB of noise: PNG cannot make it smaller.
    const QString large = writeNoisePNG(dataHome + QStringLiteral("/large.png"), 4620);
    ASSERT_GT(QFileInfo(large).size(), 61 * mib);
    copyPicture(large);
    ASSERT_TRUE(larkspan->waitForLog(QStringLiteral("[Larkspan] 内容过大（"), 60000))
        << larkspan->log().toStdString();
    const QStringList said = lines(larkspan->log()).filter(QStringLiteral("内容过大"));
    ASSERT_EQ(said.size(), 1);
    // The picture and its thumbnail, in whole megabytes rounded up.
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^\\[Larkspan\\] 内容过大（6[23] MB，容量上限 50 MB），未记录$"))
            .match(said.first())
            .hasMatch())
        << said.first().toStdString();
    // Nothing recorded and nothing deleted, a moment later too.
    ASSERT_FALSE(Desktop::waitUntil([&] { return rows() != before; }, 2000))
        << rows().join('\n').toStdString();
    EXPECT_EQ(blobFiles(), filesBefore);

    // A picture that fits still makes room the usual way: the oldest row goes.
    const QString fits = writeNoisePNG(dataHome + QStringLiteral("/fits.png"), 2600);
    copyPicture(fits);
    ASSERT_TRUE(Desktop::waitUntil([&] { return rows(QStringLiteral("kind = 2")).size() == 1; }, 60000))
        << larkspan->log().toStdString();
    ASSERT_TRUE(Desktop::waitUntil([&] { return rows().size() == before.size(); }, 10000))
        << rows().join('\n').toStdString();
    QStringList expected = before.mid(1);
    expected << QStringLiteral("图片 2600×2600");
    EXPECT_EQ(rows(), expected);
    stop();
    EXPECT_EQ(sqlite(db, QStringLiteral("PRAGMA integrity_check;")), QStringLiteral("ok"));
}

// A write that threw on the store's writing thread once held every later clip back for good,
// and the quit then ended in std::terminate.
TEST_F(HistoryKept, WriteThatThrowsOnTheWritingThreadLosesNoLaterClip) {
    seed(QList<qint64>(40, 200));
    const QString armed = dataHome + QStringLiteral("/fault-armed");
    launch({{QStringLiteral("LD_PRELOAD"), QStringLiteral(LARKSPAN_CLIP_WRITE_FAULT)},
            {QStringLiteral("LARKSPAN_CLIP_WRITE_FAULT"), armed},
            // The sanitizer's runtime need not come first in the list of libraries.
            {QStringLiteral("ASAN_OPTIONS"),
             qEnvironmentVariable("ASAN_OPTIONS") + QStringLiteral(":verify_asan_link_order=0")}});
    const QString first = copyUntilRecorded(QStringLiteral("before the fault"));
    ASSERT_FALSE(first.isEmpty()) << larkspan->log().toStdString();
    const QStringList before = rows();
    ASSERT_EQ(before.size(), 41);

    // Large enough for the writing thread.
    const QString picture = writeNoisePNG(dataHome + QStringLiteral("/picture.png"), 600);
    QFile trigger(armed);
    ASSERT_TRUE(trigger.open(QIODevice::WriteOnly));
    trigger.close();
    copyPicture(picture);
    ASSERT_TRUE(Desktop::waitUntil([&] { return !QFile::exists(armed); }, 30000))
        << larkspan->log().toStdString();
    ASSERT_TRUE(larkspan->waitForLog(QStringLiteral("[Larkspan] 入库失败："), 10000))
        << larkspan->log().toStdString();
    EXPECT_TRUE(larkspan->log().contains(QStringLiteral("std::bad_alloc"))) << larkspan->log().toStdString();

    QStringList after;
    for (int i = 0; i < 3; ++i) {
        after << copyUntilRecorded(QStringLiteral("after the fault %1").arg(i));
        ASSERT_FALSE(after.last().isEmpty()) << larkspan->log().toStdString();
    }
    stop();
    EXPECT_EQ(rows(), before + after);
    // The failed picture left no file behind: one payload file per text.
    EXPECT_EQ(blobFiles(), before.size() + after.size());
    EXPECT_EQ(sqlite(db, QStringLiteral("PRAGMA integrity_check;")), QStringLiteral("ok"));
}

// A search index damaged while Larkspan ran once dropped every later copy as "malformed", and
// searches found nothing until the next start.
TEST_F(HistoryKept, SearchIndexDamagedWhileRunningIsRebuiltAndCopiesGoOn) {
    seed(QList<qint64>(40, 200));
    launch();
    const QString first = copyUntilRecorded(QStringLiteral("before the damage"));
    ASSERT_FALSE(first.isEmpty()) << larkspan->log().toStdString();
    const QStringList before = rows();
    const QString search =
        QStringLiteral("SELECT COUNT(*) FROM clip_fts WHERE clip_fts MATCH '\"history clip 1\"';");
    ASSERT_EQ(sqlite(db, search), QStringLiteral("11"));

    // The search table's structure record, overwritten under the running process.
    sqlite(db, QStringLiteral("UPDATE clip_fts_data SET block = randomblob(length(block)) WHERE id = 10;"));
    ASSERT_NE(sqlite(db, search), QStringLiteral("11"));

    QStringList after;
    for (int i = 0; i < 3; ++i) {
        after << copyUntilRecorded(QStringLiteral("after the damage %1").arg(i));
        ASSERT_FALSE(after.last().isEmpty()) << larkspan->log().toStdString();
    }
    EXPECT_TRUE(larkspan->log().contains(QStringLiteral("[Larkspan] 搜索索引已损坏（")))
        << larkspan->log().toStdString();
    EXPECT_FALSE(larkspan->log().contains(QStringLiteral("入库失败"))) << larkspan->log().toStdString();
    stop();
    EXPECT_EQ(rows(), before + after);
    EXPECT_EQ(sqlite(db, search), QStringLiteral("11"));
    EXPECT_EQ(sqlite(db, QStringLiteral(
                             "SELECT COUNT(*) FROM clip_fts WHERE clip_fts MATCH '\"after the damage\"';")),
              QStringLiteral("3"));
    EXPECT_EQ(
        sqlite(db, QStringLiteral("INSERT INTO clip_fts(clip_fts) VALUES ('integrity-check'); SELECT 'ok';")),
        QStringLiteral("ok"));
}
