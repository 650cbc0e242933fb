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
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QThread>

#include <csignal>

#include <gtest/gtest.h>

namespace {

QString sqlite(const QString& db, const QString& sql) {
    const auto result = Desktop::run(QStringLiteral("sqlite3"), {db, sql});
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
    Desktop::run(QStringLiteral("xclip"), {QStringLiteral("-selection"), QStringLiteral("clipboard")}, 10000, input);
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
        return sqlite(database, QStringLiteral("SELECT id FROM clip_item WHERE source_app = 'org.example.Seed' "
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
        for (int attempt = 0; attempt < 15; ++attempt) {
            const QString unique = text + QStringLiteral(" #%1").arg(attempt);
            xclip(unique.toUtf8());
            if (Desktop::waitUntil(
                    [&] {
                        return sqlite(db(), QStringLiteral("SELECT COUNT(*) FROM clip_item WHERE preview = '") +
                                                unique + QStringLiteral("';")) == QStringLiteral("1");
                    },
                    1000))
                return true;
            if (!larkspan->isRunning())
                return false;
        }
        return false;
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
