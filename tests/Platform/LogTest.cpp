#include "Platform/Log.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <syslog.h>

namespace {

// What the last call into syslog received: its priority, its format and the text it formats to.
struct SyslogCall {
    int priority = -1;
    QByteArray format;
    QByteArray text;
};
SyslogCall g_syslog;

void recordSyslog(int priority, const char* format, ...) {
    g_syslog.priority = priority;
    g_syslog.format = format;
    g_syslog.text.clear();
    // Only a lone "%s" is rendered here; any other format is the fault this test looks for.
    if (g_syslog.format == "%s") {
        va_list args;
        va_start(args, format);
        g_syslog.text = va_arg(args, const char*);
        va_end(args);
    }
}

} // namespace

TEST(Log, FillsPlaceholdersInOnePass) {
    struct Case {
        const char16_t* tpl;
        QStringList values;
        QString expected;
    };
    const Case cases[] = {
        {u"[Larkspan] 目录改名：%@ → %@", {"/a", "/b"}, "[Larkspan] 目录改名：/a → /b"},
        {u"id=%d keyCode=%d status=%d", {"1", "9", "10"}, "id=1 keyCode=9 status=10"},
        // A value that looks like a placeholder is data, never expanded again.
        {u"%@ and %@", {"%@", "x"}, "%@ and x"},
        {u"%@ %d", {"%1 %2", "%d"}, "%1 %2 %d"},
        {u"100%% done %@", {"ok"}, "100% done ok"},
        // Missing values leave the placeholder visible instead of reading past the list.
        {u"%@ %@", {"only"}, "only %@"},
        {u"no placeholders", {"ignored"}, "no placeholders"},
        {u"trailing %", {}, "trailing %"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Log::fill(QStringView(c.tpl), c.values), c.expected) << QString::fromUtf16(c.tpl).toStdString();
}

TEST(Log, WritesLineAsData) {
    LogCapture capture;
    Log::write(QStringLiteral("[Larkspan] 100% %s %n"));
    ASSERT_EQ(capture.lines().size(), 1);
    EXPECT_EQ(capture.lines().first(), QStringLiteral("[Larkspan] 100% %s %n"));
}

TEST(Log, ReachesSyslogAsDataNeverAsFormat) {
    const QString line = QStringLiteral("[Larkspan] 100% %s %n %@ 已复制");
    Log::setSystemWriter(recordSyslog);
    Log::write(line);
    Log::setSystemWriter(nullptr);
    EXPECT_EQ(g_syslog.priority, LOG_INFO);
    EXPECT_EQ(g_syslog.format, QByteArray("%s"));
    EXPECT_EQ(QString::fromUtf8(g_syslog.text), line);
}
