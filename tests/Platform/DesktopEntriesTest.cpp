/*
 * Checks how desktop files turn into application names and ids, and how a window class or a chosen
 * file leads back to an id. The fixture writes a small set of files into a home and a system data
 * folder, then reloads DesktopEntries so that lookups see them. Names stay cached between reloads,
 * so a test that changes a file has to call reload before it can expect the new content.
 */
#include "Platform/DesktopEntries.h"

#include "Platform/Bundle.h"
#include "support/TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace {

// Creates the parent folders first, because QFile does not. Opening with WriteOnly truncates an
// existing file, which lets a test replace an entry by writing to the same path. The QFile closes
// when the function returns, so the body is on disk before the caller's next lookup.
void writeDesktopFile(const QString& path, const QByteArray& body) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(body);
}

class DesktopEntriesTest : public ::testing::Test {
protected:
    // Runs before each test, so an entry rewritten by one test is put back for the next.
    // XDG_DATA_DIRS is replaced rather than extended, which keeps desktop files installed on the
    // machine out of the results. The reload comes last, since anything read earlier would miss
    // these files.
    void SetUp() override {
        m_home = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/applications");
        m_system = TestEnvironment::makeFolder(QStringLiteral("system-share"));
        qputenv("XDG_DATA_DIRS", QFile::encodeName(m_system));
        writeDesktopFile(
            m_home + "/org.example.Editor.desktop",
            "[Desktop Entry]\nType=Application\nName=Editor\nName[zh_CN]=编辑器\nName[de]=Bearbeiter\n"
            "StartupWMClass=example-editor\n\n[Desktop Action new]\nName=New Window\n");
        // The class is spelled with a capital K while the id comes from the lower-case path, so
        // the lookups by class can tell the two apart.
        writeDesktopFile(m_home + "/kde/konsole.desktop",
                         "[Desktop Entry]\nName=Konsole\nStartupWMClass=Konsole\n");
        writeDesktopFile(m_home + "/finder.desktop", "[Desktop Entry]\nName=Finder.app\n");
        writeDesktopFile(m_home + "/app.app.desktop", "[Desktop Entry]\nName=My.app Store.app\n");
        // Has the same id as the Editor file in the home folder, so "System Editor" would show up
        // if the search order were reversed.
        writeDesktopFile(m_system + "/applications/org.example.Editor.desktop",
                         "[Desktop Entry]\nName=System Editor\n");
        // The leading comment line and the spaces around "=" check that the parser skips the one
        // and trims the other.
        writeDesktopFile(m_system + "/applications/firefox.desktop",
                         "# comment\n[Desktop Entry]\nName = Firefox\nStartupWMClass=firefox\n");
        DesktopEntries::reload();
    }
    // Already ends in /applications, whereas m_system is the data folder above it, so paths built
    // on m_system add that part themselves.
    QString m_home;
    QString m_system;
};

} // namespace

TEST_F(DesktopEntriesTest, ApplicationNameFromTheDesktopFile) {
    struct Row {
        const char* id;
        const char* name;
    };
    const Row rows[] = {
        {"org.example.Editor", "编辑器"},           // Name[zh_CN] first; the home folder wins
        {"firefox", "Firefox"},                     // from XDG_DATA_DIRS
        {"kde-konsole", "Konsole"},                 // sub-folder ids use "-"
        {"finder", "Finder"},                       // a trailing ".app" goes
        {"app.app", "My.app Store"},                // only the trailing one
        {"org.unknown.Thing", "org.unknown.Thing"}, // no file: the id itself
        {"firefox.desktop", "Firefox"},
    };
    // Both sides are decoded as UTF-8, as the expected names include Chinese text.
    for (const Row& row : rows)
        EXPECT_EQ(DesktopEntries::applicationName(QString::fromUtf8(row.id)), QString::fromUtf8(row.name))
            << row.id;
}

// Captures and copies made in Larkspan's own windows carry its identifier as their source.
TEST_F(DesktopEntriesTest, LarkspansOwnIdentifierIsNamedLarkspanWithoutADesktopFile) {
    // No desktop file is written for this identifier, so the name has to come from the code. The
    // ".other" check shows that the whole identifier must match, not just its beginning.
    EXPECT_EQ(DesktopEntries::applicationName(Bundle::identifier()), QStringLiteral("Larkspan"));
    EXPECT_EQ(DesktopEntries::applicationName(Bundle::identifier() + QStringLiteral(".other")),
              Bundle::identifier() + QStringLiteral(".other"));
}

TEST_F(DesktopEntriesTest, NamesAreCachedUntilReload) {
    // This first lookup makes sure the old name has been read before the file changes; without it
    // the second lookup would prove nothing about the cache.
    EXPECT_EQ(DesktopEntries::applicationName(QStringLiteral("firefox")), QStringLiteral("Firefox"));
    writeDesktopFile(m_system + "/applications/firefox.desktop", "[Desktop Entry]\nName=Firefox ESR\n");
    EXPECT_EQ(DesktopEntries::applicationName(QStringLiteral("firefox")), QStringLiteral("Firefox"));
    DesktopEntries::reload();
    EXPECT_EQ(DesktopEntries::applicationName(QStringLiteral("firefox")), QStringLiteral("Firefox ESR"));
}

// Matching ignores case in both directions: "konsole" finds the class Konsole, and "Firefox" finds
// the class firefox. The empty class has to give nothing even though some entries, such as
// finder.desktop, have no StartupWMClass at all.
TEST_F(DesktopEntriesTest, IdForStartupWMClass) {
    EXPECT_EQ(DesktopEntries::idForStartupWMClass(QStringLiteral("example-editor")),
              QStringLiteral("org.example.Editor"));
    EXPECT_EQ(DesktopEntries::idForStartupWMClass(QStringLiteral("Konsole")), QStringLiteral("kde-konsole"));
    EXPECT_EQ(DesktopEntries::idForStartupWMClass(QStringLiteral("konsole")), QStringLiteral("kde-konsole"));
    EXPECT_EQ(DesktopEntries::idForStartupWMClass(QStringLiteral("Firefox")), QStringLiteral("firefox"));
    EXPECT_EQ(DesktopEntries::idForStartupWMClass(QStringLiteral("nothing")), std::nullopt);
    EXPECT_EQ(DesktopEntries::idForStartupWMClass(QString()), std::nullopt);
}

namespace {

// A file under an applications folder gets its id from the path below that folder, so
// kde/konsole.desktop gives kde-konsole; a file elsewhere gets it from the file name alone. To
// have an id, a file must exist, end in .desktop with something before that, and hold a [Desktop
// Entry] group with a Name.
TEST_F(DesktopEntriesTest, AChosenFileGivesItsDesktopFileIdAndABrokenOneGivesNone) {
    const QString elsewhere = TestEnvironment::makeFolder(QStringLiteral("downloads"));
    writeDesktopFile(elsewhere + "/org.example.Viewer.desktop", "[Desktop Entry]\nName=Viewer\n");
    writeDesktopFile(elsewhere + "/.desktop", "[Desktop Entry]\nName=Nothing\n");
    // The explicit length is needed because the data starts with a zero byte, where a plain C
    // string would end. It covers four raw bytes, the seven of " binary" and the closing zero.
    writeDesktopFile(elsewhere + "/garbage.desktop", QByteArray("\x00\x01\xff\xfe binary", 12));
    writeDesktopFile(elsewhere + "/nameless.desktop", "[Desktop Entry]\nType=Application\n");
    writeDesktopFile(elsewhere + "/actions-only.desktop", "[Desktop Action new]\nName=New\n");
    // The content is valid, so only the file's suffix can be the reason for refusing it.
    writeDesktopFile(elsewhere + "/notes.txt", "[Desktop Entry]\nName=Notes\n");

    EXPECT_EQ(DesktopEntries::idOfFile(m_home + "/org.example.Editor.desktop"),
              QStringLiteral("org.example.Editor"));
    EXPECT_EQ(DesktopEntries::idOfFile(m_home + "/kde/konsole.desktop"), QStringLiteral("kde-konsole"));
    EXPECT_EQ(DesktopEntries::idOfFile(m_system + "/applications/firefox.desktop"),
              QStringLiteral("firefox"));
    EXPECT_EQ(DesktopEntries::idOfFile(elsewhere + "/org.example.Viewer.desktop"),
              QStringLiteral("org.example.Viewer"));
    for (const char* broken : {"/.desktop", "/garbage.desktop", "/nameless.desktop", "/actions-only.desktop",
                               "/notes.txt", "/missing.desktop"})
        EXPECT_EQ(DesktopEntries::idOfFile(elsewhere + broken), std::nullopt) << broken;
}

} // namespace
