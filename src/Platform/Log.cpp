/*
 * Writes each log line to standard error, to syslog and to a sink when one is set. line fills a
 * template and passes the result to write, which holds one lock across all the outputs so that
 * lines from different threads do not mix.
 */
#include "Platform/Log.h"

#include <cstdio>
#include <mutex>
#include <syslog.h>

namespace Log {
namespace {
Log::Sink g_sink = nullptr;
Log::SystemWriter g_systemWriter = ::syslog;
void* g_sinkContext = nullptr;

// The letter selects no formatting: each of the three takes the next value's text as it is.
bool isPlaceholder(QChar c) { return c == u'@' || c == u'd' || c == u's'; }
} // namespace

QString fill(QStringView tpl, const QStringList& values) {
    QString out;
    out.reserve(tpl.size() + 16 * values.size());
    qsizetype next = 0;
    for (qsizetype i = 0; i < tpl.size(); ++i) {
        const QChar c = tpl[i];
        if (c == u'%' && i + 1 < tpl.size()) {
            const QChar k = tpl[i + 1];
            if (k == u'%') {
                out += u'%';
                ++i;
                continue;
            }
            // Once the values run out a placeholder stays as written: "%d of %d" with the single
            // value 3 gives "3 of %d".
            if (isPlaceholder(k) && next < values.size()) {
                out += values[next++];
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

void write(const QString& line) {
    const QByteArray utf8 = line.toUtf8();
    // Workers log too (the store's check at launch): one line at a time, whole.
    static std::mutex one;
    const std::lock_guard<std::mutex> held(one);
    std::fwrite(utf8.constData(), 1, size_t(utf8.size()), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    // The static initialiser runs openlog once, before the first line goes to syslog.
    static const bool opened = [] {
        openlog("larkspan", LOG_PID, LOG_USER);
        return true;
    }();
    (void)opened;
    g_systemWriter(LOG_INFO, "%s", utf8.constData());
    // The sink runs with the lock held, so it must not log itself: the mutex is not recursive.
    if (g_sink)
        g_sink(line, g_sinkContext);
}

void line(QStringView tpl, const QStringList& values) { write(fill(tpl, values)); }

void setSystemWriter(SystemWriter writer) {
    g_systemWriter = writer ? writer : ::syslog;
}

void setSink(Sink sink, void* context) {
    g_sink = sink;
    g_sinkContext = context;
}

} // namespace Log
