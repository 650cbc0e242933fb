#include "Platform/ResidentPages.h"

#include <QFile>
#include <QList>

#include <algorithm>
#include <cstdint>
#include <sys/mman.h>

namespace ResidentPages {

namespace {

struct Mapping {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    bool writable = false;
    QByteArray path;
    long anonymousKb = 0;
    long residentKb = 0;
};

// One line of /proc/self/maps or the header line of a mapping in /proc/self/smaps:
// "start-end perms offset dev inode [path]".
bool parseHeader(const QByteArray& line, Mapping& mapping) {
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.size() < 5 || fields[0].endsWith(':'))
        return false;
    const qsizetype dash = fields[0].indexOf('-');
    bool startOk = false, endOk = false;
    if (dash < 0)
        return false;
    mapping.start = std::uintptr_t(fields[0].left(dash).toULongLong(&startOk, 16));
    mapping.end = std::uintptr_t(fields[0].mid(dash + 1).toULongLong(&endOk, 16));
    if (!startOk || !endOk || fields[1].size() < 4)
        return false;
    mapping.writable = fields[1][1] == 'w';
    // The path may hold spaces: everything after the inode.
    mapping.path = fields.size() >= 6 ? line.mid(line.indexOf(fields[5])).trimmed() : QByteArray();
    return true;
}

long kilobytes(const QByteArray& line) {
    return line.simplified().split(' ').value(1).toLong();
}

} // namespace

std::vector<QByteArray> mappedFiles() {
    std::vector<QByteArray> files;
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return files;
    for (const QByteArray& line : maps.readAll().split('\n')) {
        Mapping mapping;
        if (parseHeader(line, mapping) && mapping.path.startsWith('/'))
            files.push_back(mapping.path);
    }
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    return files;
}

std::vector<QByteArray> mappedSince(const std::vector<QByteArray>& before) {
    std::vector<QByteArray> now = mappedFiles();
    std::vector<QByteArray> added;
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(added));
    return added;
}

std::size_t release(const std::vector<QByteArray>& files) {
    if (files.empty())
        return 0;
    QFile smaps(QStringLiteral("/proc/self/smaps"));
    if (!smaps.open(QIODevice::ReadOnly))
        return 0;
    std::vector<Mapping> mappings;
    for (const QByteArray& line : smaps.readAll().split('\n')) {
        Mapping mapping;
        if (parseHeader(line, mapping))
            mappings.push_back(mapping);
        else if (!mappings.empty() && line.startsWith("Rss:"))
            mappings.back().residentKb = kilobytes(line);
        else if (!mappings.empty() && line.startsWith("Anonymous:"))
            mappings.back().anonymousKb = kilobytes(line);
    }
    std::size_t released = 0;
    for (const Mapping& mapping : mappings) {
        // A private copy would be thrown away: the file's own page would come back in its place.
        if (mapping.writable || mapping.anonymousKb != 0 || mapping.residentKb == 0 ||
            std::find(files.begin(), files.end(), mapping.path) == files.end())
            continue;
        if (madvise(reinterpret_cast<void*>(mapping.start), mapping.end - mapping.start, MADV_DONTNEED) == 0)
            released += std::size_t(mapping.residentKb) * 1024;
    }
    return released;
}

} // namespace ResidentPages
