#include "Shared/AppPaths.h"
#include "support/Desktop.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <csignal>
#include <gtest/gtest.h>

namespace {

// Reads the terminal raw (no echo, no line editing) and keeps every byte it gets in a file.
constexpr char kReader[] = R"(import os, sys, tty
tty.setraw(0)
out = open(sys.argv[1], 'ab', buffering=0)
while True:
    data = os.read(0, 4096)
    if not data:
        break
    out.write(data)
)";

QString sql(const QString& query) {
    const auto result =
        Desktop::run("sqlite3", {"-cmd", ".timeout 5000", AppPaths::applicationSupport() + QStringLiteral("/clip.db"), query});
    return QString::fromUtf8(result.out).trimmed();
}

bool panelVisible(const LarkspanProcess& larkspan) {
    const auto found = Desktop::run("xdotool", {"search", "--all", "--onlyvisible", "--pid",
                                                QString::number(larkspan.pid()), "--name", "^Larkspan$"});
    return !found.out.trimmed().isEmpty();
}

// Presses the history hot key until the panel shows (the launch registers it a little later).
bool openPanel(const LarkspanProcess& larkspan) {
    // Not before the tray icon is docked: the launch holds the keys by then, and every press
    // that comes earlier is served once it is done, each opening or closing the panel.
    if (!Desktop::waitUntil([] { return Desktop::dockedIcon().has_value(); }, 15000))
        return false;
    return Desktop::waitUntil(
        [&] {
            Desktop::run("xdotool", {"key", "super+shift+v"});
            return Desktop::waitUntil([&] { return panelVisible(larkspan); }, 3000, 10);
        },
        12000);
}

} // namespace

TEST(TerminalPaste, EntryChosenInThePanelArrivesWholeInXterm) {
    const QString text = QStringLiteral("终端粘贴：你好，世界 hello\n第二行 second line");
    LarkspanProcess larkspan;
    ASSERT_TRUE(larkspan.start());
    ASSERT_TRUE(
        Desktop::waitUntil([] { return QFile::exists(AppPaths::applicationSupport() + "/clip.db"); }));
    ASSERT_EQ(Desktop::run("xclip", {"-selection", "clipboard", "-i"}, 10000, text.toUtf8()).exitCode, 0);
    ASSERT_TRUE(Desktop::waitUntil([] { return sql("select count(*) from clip_item") == "1"; }))
        << larkspan.log().toStdString();
    // The hot key works before the terminal exists, so no early press reaches the reader.
    ASSERT_TRUE(openPanel(larkspan));
    Desktop::run("xdotool", {"key", "Escape"});
    ASSERT_TRUE(Desktop::waitUntil([&] { return !panelVisible(larkspan); }));

    const QString received = QDir::homePath() + QStringLiteral("/xterm-received");
    QFile::remove(received);
    QProcess xterm;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LC_ALL", "C.UTF-8");
    xterm.setProcessEnvironment(env);
    xterm.start("xterm",
                {"-u8", "-title", "reader", "-e", "python3", "-c", QString::fromLatin1(kReader), received});
    ASSERT_TRUE(xterm.waitForStarted());
    QString window;
    ASSERT_TRUE(Desktop::waitUntil([&] {
        window = QString::fromUtf8(Desktop::run("xdotool", {"search", "--onlyvisible", "--pid",
                                                            QString::number(xterm.processId())})
                                       .out)
                     .section('\n', 0, 0);
        return !window.isEmpty() && QFile::exists(received);
    }));
    ASSERT_EQ(Desktop::run("xdotool", {"windowactivate", "--sync", window}).exitCode, 0);
    QThread::msleep(300); // the foreground tracker notes the terminal as the paste target

    ASSERT_TRUE(openPanel(larkspan));
    QThread::msleep(150);
    Desktop::run("xdotool", {"key", "--clearmodifiers", "Return"});
    // xterm sends a pasted line break as a carriage return.
    QString arrived;
    const bool whole = Desktop::waitUntil(
        [&] {
            QFile file(received);
            arrived = file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).replace('\r', '\n')
                                                     : QString();
            return arrived == text;
        },
        5000);
    xterm.kill();
    xterm.waitForFinished();
    EXPECT_TRUE(whole) << "received: " << arrived.toStdString() << "\n" << larkspan.log().toStdString();
    larkspan.signal(SIGTERM);
    EXPECT_TRUE(larkspan.waitForExit(5000));
}
