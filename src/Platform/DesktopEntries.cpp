/*
 * Reads the .desktop files once, at the first lookup after the start or a reload, into a table by
 * desktop-file id, and answers names and window classes from it. The two lookups and reload() hold
 * cacheMutex for their whole run, since loaded() takes no lock of its own. folders() and
 * idOfFile() stay outside the cache and look at the environment or the disk on each call.
 */
#include "Platform/DesktopEntries.h"

#include "Platform/Bundle.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStandardPaths>
#include <QStringList>

#include <mutex>

namespace {

struct Entry {
    QString name; // Name[zh_CN], else Name
    QString startupWMClass;
    // Stays false for a file that can't be opened, which is how idOfFile() turns one away.
    bool hasMainGroup = false;
};

// A once_flag can't be reset, so the table and its flag live in one object that reload() replaces
// as a whole.
struct Cache {
    std::once_flag loaded;
    QHash<QString, Entry> byId;
    // Keyed by the id as it was asked, so "a" and "a.desktop" are held apart.
    QHash<QString, QString> names; // answered lookups
};

Cache* cache = new Cache;
std::mutex cacheMutex;

QStringList applicationFolders() {
    QStringList folders;
    QString home = qEnvironmentVariable("XDG_DATA_HOME");
    if (home.isEmpty())
        home = QDir::homePath() + QStringLiteral("/.local/share");
    folders << home + QStringLiteral("/applications");
    QString dirs = qEnvironmentVariable("XDG_DATA_DIRS");
    if (dirs.isEmpty())
        dirs = QStringLiteral("/usr/local/share:/usr/share");
    for (const QString& dir : dirs.split(QLatin1Char(':'), Qt::SkipEmptyParts))
        folders << dir + QStringLiteral("/applications");
    return folders;
}

// The [Desktop Entry] group only; other groups (actions) carry their own Name keys.
Entry parse(const QString& path) {
    Entry entry;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return entry;
    QString plainName;
    QString chineseName;
    bool inMainGroup = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine(64 * 1024)).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inMainGroup = line == QStringLiteral("[Desktop Entry]");
            // Sticky, unlike inMainGroup: a later group must not undo it.
            entry.hasMainGroup = entry.hasMainGroup || inMainGroup;
            continue;
        }
        if (!inMainGroup || line.startsWith(QLatin1Char('#')))
            continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // Skips blank lines, lines without "=" and lines with an empty key.
        if (eq <= 0)
            continue;
        const QString key = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        if (key == QStringLiteral("Name"))
            plainName = value;
        else if (key == QStringLiteral("Name[zh_CN]"))
            chineseName = value;
        else if (key == QStringLiteral("StartupWMClass"))
            entry.startupWMClass = value;
    }
    entry.name = !chineseName.isEmpty() ? chineseName : plainName;
    return entry;
}

// Desktop-file ids: the path below the applications folder with "/" turned into "-".
void load(Cache& c) {
    for (const QString& folder : applicationFolders()) {
        const QDir base(folder);
        QDirIterator it(folder, {QStringLiteral("*.desktop")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QString id = base.relativeFilePath(path);
            // sizeof counts the closing NUL, so this removes the 8 characters of ".desktop".
            id.chop(int(sizeof(".desktop") - 1));
            id.replace(QLatin1Char('/'), QLatin1Char('-'));
            // The first file found for an id hides those in later folders, even if it has no name.
            // For example, kde/foo.desktop becomes "kde-foo".
            if (!c.byId.contains(id))
                c.byId.insert(id, parse(path));
        }
    }
}

Cache& loaded() {
    std::call_once(cache->loaded, [] { load(*cache); });
    return *cache;
}

} // namespace

QString DesktopEntries::applicationName(const QString& desktopFileId) {
    std::lock_guard lock(cacheMutex);
    Cache& c = loaded();
    if (auto it = c.names.constFind(desktopFileId); it != c.names.constEnd())
        return *it;
    QString key = desktopFileId;
    if (key.endsWith(QStringLiteral(".desktop")))
        key.chop(8);
    // Larkspan itself runs from its tree and is often not installed as a .desktop file.
    QString name = key == Bundle::identifier() ? QStringLiteral("Larkspan") : desktopFileId;
    // An entry without a name keeps the fallback chosen above.
    if (auto it = c.byId.constFind(key); it != c.byId.constEnd() && !it->name.isEmpty()) {
        name = it->name;
        if (name.endsWith(QStringLiteral(".app")))
            name.chop(4);
    }
    // Fallbacks are remembered too, so an application installed later keeps its old answer until
    // reload().
    c.names.insert(desktopFileId, name);
    return name;
}

std::optional<QString> DesktopEntries::idForStartupWMClass(const QString& wmClass) {
    if (wmClass.isEmpty())
        return std::nullopt;
    std::lock_guard lock(cacheMutex);
    Cache& c = loaded();
    std::optional<QString> folded;
    QStringList ids = c.byId.keys();
    ids.sort(); // a stable answer when several files declare the class
    for (const QString& id : ids) {
        // value() returns a temporary; binding a reference to its member keeps it alive for this
        // round of the loop.
        const QString& declared = c.byId.value(id).startupWMClass;
        if (declared == wmClass)
            return id;
        // Only the first match that ignores case is kept, and the loop goes on, as a later id may
        // match exactly: for "foo", an id declaring "foo" beats an earlier one declaring "Foo".
        if (!folded && declared.compare(wmClass, Qt::CaseInsensitive) == 0)
            folded = id;
    }
    return folded;
}

void DesktopEntries::reload() {
    std::lock_guard lock(cacheMutex);
    // Runs under the lock because lookups hold references into the cache; what they return are
    // copies.
    delete cache;
    cache = new Cache;
}

QStringList DesktopEntries::folders() {
    return applicationFolders();
}

std::optional<QString> DesktopEntries::idOfFile(const QString& path) {
    const QString suffix = QStringLiteral(".desktop");
    if (!path.endsWith(suffix))
        return std::nullopt;
    const Entry entry = parse(path);
    if (!entry.hasMainGroup || entry.name.isEmpty())
        return std::nullopt;
    const QString absolute = QFileInfo(path).absoluteFilePath();
    QString id = QFileInfo(path).fileName();
    for (const QString& folder : applicationFolders()) {
        const QString relative = QDir(folder).relativeFilePath(absolute);
        // A relative path that starts with ".." leaves this folder, so the next one is tried; with
        // no match the bare file name stays.
        if (!relative.startsWith(QStringLiteral("..")) && !QDir::isAbsolutePath(relative)) {
            id = relative;
            break;
        }
    }
    id.chop(suffix.size());
    id.replace(QLatin1Char('/'), QLatin1Char('-'));
    // A file named just ".desktop" ends up here.
    if (id.isEmpty())
        return std::nullopt;
    return id;
}
