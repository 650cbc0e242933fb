#pragma once

#include <QString>
#include <QStringList>

// The system log: one line per event on standard error and syslog.
// A line is always passed on as data, never used as a format.
namespace Log {

// Fills "%@", "%d" and "%s" placeholders left to right in a single pass, so a value
// that itself holds a placeholder is never expanded again. "%%" stands for "%".
QString fill(QStringView tpl, const QStringList& values);

// Writes one line. The caller gives the complete line, prefix included.
void write(const QString& line);

// Writes fill(tpl, values).
void line(QStringView tpl, const QStringList& values = {});

// The call that hands a line to syslog: syslog(3) itself unless replaced. Tests replace it to
// see exactly what syslog receives; null restores syslog(3).
using SystemWriter = void (*)(int priority, const char* format, ...);
void setSystemWriter(SystemWriter writer);

// Test hook: every written line is also handed to the sink while it is set.
using Sink = void (*)(const QString& line, void* context);
void setSink(Sink sink, void* context);

} // namespace Log
