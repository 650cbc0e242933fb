#pragma once
// Where a process's resident memory lies: RssAnon, RssFile and RssShmem from /proc/PID/status,
// and the Rss of every mapping in /proc/PID/smaps summed per file, per shared segment and for
// anonymous memory, largest first.
#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

namespace BenchX {

struct ResidentMap {
    struct Entry {
        QByteArray name;
        double rss = 0;       // MB
        double anonymous = 0; // MB of it in private copies (relocated or written pages)
    };
    double anon = 0, file = 0, shmem = 0; // MB
    std::vector<Entry> entries;
    // Sums by kind of mapping, the same pages as the entries.
    std::map<QByteArray, double> groups;
};

inline QByteArray groupOf(const QByteArray& name) {
    if (name.startsWith('['))
        return "anonymous (heap, stacks, other)";
    if (name.startsWith("/SYSV") || name.startsWith("/memfd:") || name.startsWith("/dev/shm"))
        return "shared memory (X segments)";
    if (name.contains("/fonts/"))
        return "font files";
    if (name.contains("libQt6") || name.contains("/qt6/"))
        return "Qt libraries and plugins";
    if (name.contains(".so"))
        return "other libraries";
    return "the program and other files";
}

inline ResidentMap residentMap(qint64 pid) {
    ResidentMap map;
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            const double mb = line.simplified().split(' ').value(1).toDouble() / 1024.0;
            if (line.startsWith("RssAnon:"))
                map.anon = mb;
            else if (line.startsWith("RssFile:"))
                map.file = mb;
            else if (line.startsWith("RssShmem:"))
                map.shmem = mb;
        }
    }
    QFile smaps(QStringLiteral("/proc/%1/smaps").arg(pid));
    if (!smaps.open(QIODevice::ReadOnly))
        return map;
    std::map<QByteArray, ResidentMap::Entry> byName;
    ResidentMap::Entry* current = nullptr;
    for (const QByteArray& line : smaps.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 5 && fields[0].contains('-') && !fields[0].endsWith(':')) {
            // "start-end perms offset dev inode [path]"
            const QByteArray name = fields.size() >= 6 ? line.mid(line.indexOf(fields[5])).trimmed() : "[anon]";
            current = &byName[name];
            current->name = name;
        } else if (current && fields.size() >= 2 && fields[0] == "Rss:") {
            current->rss += fields[1].toDouble() / 1024.0;
        } else if (current && fields.size() >= 2 && fields[0] == "Anonymous:") {
            current->anonymous += fields[1].toDouble() / 1024.0;
        }
    }
    for (auto& [name, entry] : byName) {
        map.groups[groupOf(name)] += entry.rss;
        map.entries.push_back(entry);
    }
    std::sort(map.entries.begin(), map.entries.end(), [](const auto& a, const auto& b) { return a.rss > b.rss; });
    return map;
}

// The status figures, the sums by kind, and every mapping of at least minimum MB.
inline void printResidentMap(const char* moment, const ResidentMap& map, double minimum = 0.25) {
    std::printf("%s: RssAnon %.1f MB  RssFile %.1f MB  RssShmem %.1f MB\n", moment, map.anon, map.file, map.shmem);
    for (const auto& [group, mb] : map.groups)
        std::printf("  %-56s %6.1f MB\n", group.constData(), mb);
    double rest = 0;
    for (const auto& entry : map.entries) {
        if (entry.rss < minimum) {
            rest += entry.rss;
            continue;
        }
        const QByteArray base = entry.name.startsWith('/') ? entry.name.mid(entry.name.lastIndexOf('/') + 1) : entry.name;
        if (entry.anonymous >= 0.05)
            std::printf("    %-54s %6.1f MB (%.1f private copies)\n", base.constData(), entry.rss, entry.anonymous);
        else
            std::printf("    %-54s %6.1f MB\n", base.constData(), entry.rss);
    }
    std::printf("    %-54s %6.1f MB\n", "every mapping under 0.25 MB", rest);
    std::fflush(stdout);
}

} // namespace BenchX
