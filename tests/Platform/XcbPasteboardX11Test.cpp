/*
 * Tests the clipboard against other X clients: xclip as a plain owner or reader, a ProbeProcess
 * that logs which formats it is asked for, and ManyTargets for owners that misbehave. Reading
 * tests check the content and often also the requests that reached the owner or the lines that
 * were logged. When this process owns the clipboard, its event loop has to answer, so xclip then
 * runs on another thread while the main thread waits in Desktop::waitUntil. Where a test waits for
 * a foreign copy, it takes the change count before that copy is made.
 */
#include "Platform/Pasteboard.h"

#include "support/Desktop.h"
#include "support/ManyTargets.h"
#include "support/ProbeProcess.h"
#include "support/TestEnvironment.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QRandomGenerator>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <future>
#include <gtest/gtest.h>

namespace {

const QString plain = QStringLiteral("public.utf8-plain-text");

// Flattens the items in order and keeps repeats, so that a test can count how often a type occurs.
QStringList typesOf(const PasteboardContent& content) {
    QStringList types;
    for (const PasteboardItem& item : content.items)
        for (const auto& entry : item)
            types.append(entry.first);
    return types;
}

// Copies with xclip, which stays in the background as the owner.
void xclip(const QByteArray& input, const QStringList& extra = {}) {
    Desktop::run(QStringLiteral("xclip"), QStringList{"-selection", "clipboard"} + extra, 10000, input);
}

// Compares with a count taken before the copy, so a change that lands before this wait begins is
// not missed.
bool waitForChange(qint64 before) {
    return Desktop::waitUntil([&] { return Pasteboard::general().changeCount() != before; }, 3000);
}

} // namespace

TEST(XcbPasteboard, OwnWriteRaisesTheChangeCountAtOnce) {
    Pasteboard& pasteboard = Pasteboard::general();
    const qint64 before = pasteboard.changeCount();
    pasteboard.write({{plain, "mine"}, {"com.corvo.wrenfold.internal", ""}});
    // No event is processed between the write and this check, so the write itself has to raise the
    // count before it returns.
    EXPECT_GT(pasteboard.changeCount(), before);
}

TEST(XcbPasteboard, CopyByAnotherClientRaisesTheChangeCount) {
    const qint64 before = Pasteboard::general().changeCount();
    xclip("from xclip");
    EXPECT_TRUE(waitForChange(before));
}

TEST(XcbPasteboard, TypesAreListedWithoutReadingAnyData) {
    ProbeProcess probe;
    ASSERT_TRUE(probe.start());
    ASSERT_TRUE(probe.offer(
        {"text/plain=hello", "org.nspasteboard.ConcealedType=", "x-kde-passwordManagerHint=secret"}));
    // Empties the log after the offer, so that whatever it holds later was caused by the call
    // under test.
    probe.clearLog();
    const auto types = Pasteboard::general().types();
    ASSERT_TRUE(types);
    EXPECT_TRUE(types->contains(plain));
    EXPECT_TRUE(types->contains("org.nspasteboard.ConcealedType"));
    EXPECT_TRUE(types->contains("x-kde-passwordManagerHint"));
    // TARGETS and TIMESTAMP are part of the selection protocol and are not content, so they are
    // left out of the list.
    EXPECT_FALSE(types->contains("TARGETS"));
    EXPECT_FALSE(types->contains("TIMESTAMP"));
    EXPECT_EQ(probe.requested(), QStringList{});
}

TEST(XcbPasteboard, TextUnderSeveralNamesIsReadOnceAsOneEntry) {
    ProbeProcess probe;
    ASSERT_TRUE(probe.start());
    ASSERT_TRUE(probe.offer({QStringLiteral("text/plain=héllo wörld"), "text/html=<b>h</b>"}));
    probe.clearLog();
    const auto content = Pasteboard::general().read();
    ASSERT_TRUE(content);
    EXPECT_EQ(typesOf(*content).count(plain), 1);
    EXPECT_TRUE(typesOf(*content).contains("public.html"));
    EXPECT_EQ(content->string, QStringLiteral("héllo wörld").toUtf8());
    // Two contents need two requests, one for the text and one for the HTML, however many names
    // the text is offered under.
    EXPECT_EQ(probe.requested().size(), 2) << probe.requested().join(',').toStdString();
}

TEST(XcbPasteboard, PasswordHintDataIsNeverRead) {
    ProbeProcess probe;
    ASSERT_TRUE(probe.start());
    ASSERT_TRUE(probe.offer({"text/plain=pw", "x-kde-passwordManagerHint=secret"}));
    probe.clearLog();
    // The read has to succeed, or the missing request below would prove nothing.
    ASSERT_TRUE(Pasteboard::general().read());
    EXPECT_FALSE(probe.requested().contains("x-kde-passwordManagerHint"));
}

TEST(XcbPasteboard, PictureOfferedInManyFormatsIsReadAsPngOnly) {
    const QString path = TestEnvironment::makeFolder("picture") + "/p.png";
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(Qt::magenta);
    ASSERT_TRUE(image.save(path));
    ProbeProcess probe;
    ASSERT_TRUE(probe.start());
    // Counted before the command is sent: one more such line than now shows that the probe has
    // taken the selection with the new picture.
    const qsizetype before = probe.lines().count("offered");
    probe.send("image\t" + path);
    ASSERT_TRUE(Desktop::waitUntil([&] { return probe.lines().count("offered") > before; }, 5000));
    probe.clearLog();
    const auto types = Pasteboard::general().types();
    const auto content = Pasteboard::general().read();
    ASSERT_TRUE(types && content);
    EXPECT_EQ(typesOf(*content), QStringList{"public.png"});
    // Qt's owner makes the PNG from its image: that is the only request that reached it.
    const QStringList requested = probe.requested();
    EXPECT_EQ(requested.filter("image/"), QStringList{"image/png"}) << requested.join(",").toStdString();
    // Decoding the bytes and comparing the size shows that a complete picture arrived and not just
    // an entry with the right type.
    EXPECT_EQ(QImage::fromData(content->items.first().first().second).size(), QSize(64, 48));
}

TEST(XcbPasteboard, FileListBecomesOneItemPerFileAndWebLinkIsNoFile) {
    const qint64 before = Pasteboard::general().changeCount();
    xclip("file:///tmp/a\r\nfile:///tmp/b%20c\r\nfile:///tmp/d/\r\n", {"-t", "text/uri-list"});
    ASSERT_TRUE(waitForChange(before));
    const auto files = Pasteboard::general().read();
    ASSERT_TRUE(files);
    ASSERT_EQ(files->items.size(), 3);
    // The address is passed on as it was sent, with %20 still encoded and the line end removed.
    EXPECT_EQ(files->items.at(1), (PasteboardItem{{"public.file-url", "file:///tmp/b%20c"}}));

    // Taken anew, since the first copy has already moved the count past the earlier value.
    const qint64 again = Pasteboard::general().changeCount();
    xclip("https://example.org/\nExample", {"-t", "text/x-moz-url"});
    ASSERT_TRUE(waitForChange(again));
    const auto link = Pasteboard::general().read();
    ASSERT_TRUE(link);
    // The link keeps the format name it was offered under and is not turned into a public.file-url
    // entry.
    EXPECT_EQ(typesOf(*link), QStringList{"text/x-moz-url"});
}

TEST(XcbPasteboard, SilentOwnerIsGivenUpWithOneLogLineThatSaysWhy) {
    ProbeProcess probe;
    ASSERT_TRUE(probe.start());
    ASSERT_TRUE(probe.offer({"text/plain=slow"}));
    // Makes the owner hold back its answer, so that the read has to end through its own limit, the
    // 5 seconds named in the log line.
    probe.send("stall\t60000");
    LogCapture log;
    const auto content = Pasteboard::general().read();
    EXPECT_FALSE(content);
    // Asserted before the line is looked at, because first() needs a list that is not empty.
    ASSERT_EQ(log.lines().size(), 1) << log.lines().join(u'\n').toStdString();
    EXPECT_TRUE(
        log.lines().first().startsWith(QStringLiteral("[Larkspan] 剪贴板读取放弃：所有者 5 秒内未应答（")))
        << log.lines().first().toStdString();
}

TEST(XcbPasteboard, CancelEndsARunningReadAtOnce) {
    ProbeProcess probe;
    ASSERT_TRUE(probe.start());
    ASSERT_TRUE(probe.offer({"text/plain=slow"}));
    probe.send("stall\t60000");
    LogCapture log;
    // The read blocks the thread it runs on, so it gets its own and this one stays free to cancel
    // it.
    auto read = std::async(std::launch::async, [] { return Pasteboard::general().read(); });
    // Cancelling earlier could come before the read has begun, and a running one would not be
    // tested.
    ASSERT_TRUE(probe.waitForLine("requested ", 10000)); // the owner sits on the request now
    Pasteboard::general().cancelReads();
    ASSERT_EQ(read.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(read.get());
    // A read that ran into its stall limit instead would have said so.
    EXPECT_EQ(log.lines(), QStringList{});
}

TEST(XcbPasteboard, TargetsBeyondTheLimitAreCutWithOneLogLinePerRead) {
    // 640 KB of atoms in one property, read in slices.
    ManyTargets owner;
    // An atom takes 4 bytes in the property, so 160,000 of them make the 640 KB. The log line
    // below counts 160001 targets, one more than is asked for here.
    ASSERT_TRUE(owner.start(160'000));
    LogCapture log;
    const auto types = Pasteboard::general().types();
    ASSERT_TRUE(types);
    EXPECT_LE(types->size(), 1000);
    EXPECT_TRUE(types->contains(QStringLiteral("application/x-hostile-0")));
    // The names are numbered from 0, so this one is at least the 1001st target and falls behind
    // the cut at 1000.
    EXPECT_FALSE(types->contains(QStringLiteral("application/x-hostile-1000")));
    // Listing the types cuts in silence; only read() reports the cut, which keeps repeated
    // listings from filling the log.
    EXPECT_EQ(log.lines(), QStringList());
    const auto content = Pasteboard::general().read();
    ASSERT_TRUE(content);
    EXPECT_TRUE(content->items.isEmpty()); // none of them answers with data
    EXPECT_EQ(log.lines(),
              QStringList{QStringLiteral("[Larkspan] 剪贴板格式过多（160001 个），只看前 1000 个")});
}

TEST(XcbPasteboard, TransferDrippingAByteAtATimeIsGivenUpWithOneLogLine) {
    ManyTargets owner;
    ASSERT_TRUE(owner.startOwner({QStringLiteral("drip")}));
    LogCapture log;
    QElapsedTimer clock;
    clock.start();
    // Read on another thread, so that a transfer that never ends fails the timed wait below.
    auto read = std::async(std::launch::async, [] { return Pasteboard::general().read(); });
    // Without a floor on its rate the transfer would run until the next copy.
    ASSERT_EQ(read.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(read.get());
    std::printf("a transfer of one-byte chunks was given up after %lld ms\n",
                static_cast<long long>(clock.elapsed()));
    // Every byte that arrives is progress, so a limit on silence alone would not end this
    // transfer. The line names the rule that does: after 10 seconds, less than 64 KB in a second
    // is too slow.
    EXPECT_EQ(log.lines(),
              QStringList{QStringLiteral(
                  "[Larkspan] 剪贴板读取放弃：所有者传送过慢（10 秒后每秒仍不足 64 KB，UTF8_STRING）")});
    // The reader is not left stuck: a copy after it is read.
    xclip("after the drip");
    const auto next = Pasteboard::general().read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->string, QByteArray("after the drip"));
}

TEST(XcbPasteboard, LargeIncrementalTransferArrivesWhole) {
    // 20 << 20 is 20 MiB, which the owner has to deliver in many pieces.
    QByteArray data(20 << 20, Qt::Uninitialized);
    // The fixed seed gives the same bytes in each run, and random content makes a lost, repeated
    // or swapped piece show up in the comparison.
    QRandomGenerator generator(7);
    generator.fillRange(reinterpret_cast<quint32*>(data.data()), data.size() / 4);
    const QString path = TestEnvironment::makeFolder("large") + "/blob.bin";
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(data);
    file.close();
    const qint64 before = Pasteboard::general().changeCount();
    Desktop::run("xclip", {"-selection", "clipboard", "-t", "application/x-blob", "-i", path});
    ASSERT_TRUE(waitForChange(before));
    const auto content = Pasteboard::general().read();
    ASSERT_TRUE(content);
    ASSERT_EQ(content->items.size(), 1);
    // A format without a mapping keeps its own name, and its bytes are passed on unchanged.
    EXPECT_EQ(content->items.first(), (PasteboardItem{{"application/x-blob", data}}));
}

TEST(XcbPasteboard, WrittenItemIsOfferedUnderTheMappedFormats) {
    Pasteboard& pasteboard = Pasteboard::general();
    // The same type appears twice on purpose: the entries are an ordered list, and the file
    // addresses in it are gathered into one offered list.
    pasteboard.write({{"public.file-url", "file:///tmp/one"},
                      {"public.file-url", "file:///tmp/two"},
                      {plain, "two files"},
                      {"com.corvo.wrenfold.internal", ""}});
    // xclip asks us, so our event loop has to run meanwhile.
    auto targets = std::async(std::launch::async, [] {
        return Desktop::run("xclip", {"-selection", "clipboard", "-o", "-t", "TARGETS"});
    });
    // The zero wait only polls the future, while waitUntil runs the event loop that answers xclip.
    // Calling targets.get() first would block this thread and leave xclip without an answer.
    ASSERT_TRUE(Desktop::waitUntil(
        [&] { return targets.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 5000));
    const QString offered = QString::fromUtf8(targets.get().out);
    EXPECT_TRUE(offered.contains("text/uri-list"));
    EXPECT_TRUE(offered.contains("UTF8_STRING"));
    EXPECT_TRUE(offered.contains("com.corvo.wrenfold.internal"));

    auto list = std::async(std::launch::async, [] {
        return Desktop::run("xclip", {"-selection", "clipboard", "-o", "-t", "text/uri-list"});
    });
    ASSERT_TRUE(Desktop::waitUntil(
        [&] { return list.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 5000));
    // In this format each address ends in a carriage return and newline, the last one too, and the
    // order is that of the write.
    EXPECT_EQ(list.get().out, QByteArray("file:///tmp/one\r\nfile:///tmp/two\r\n"));

    // What GTK file managers read to paste files.
    EXPECT_TRUE(offered.contains("x-special/gnome-copied-files"));
    auto gnome = std::async(std::launch::async, [] {
        return Desktop::run("xclip", {"-selection", "clipboard", "-o", "-t", "x-special/gnome-copied-files"});
    });
    ASSERT_TRUE(Desktop::waitUntil(
        [&] { return gnome.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 5000));
    // This format starts with the word copy and separates lines with a bare newline, with none
    // after the last address.
    EXPECT_EQ(gnome.get().out, QByteArray("copy\nfile:///tmp/one\nfile:///tmp/two"));
}

TEST(XcbPasteboard, WrittenPngIsServedWhole) {
    QImage image(1200, 900, QImage::Format_RGB32);
    image.fill(Qt::darkYellow);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    Pasteboard::general().write({{"public.png", png}, {"com.corvo.wrenfold.internal", ""}});
    auto served = std::async(std::launch::async, [] {
        return Desktop::run("xclip", {"-selection", "clipboard", "-o", "-t", "image/png"});
    });
    ASSERT_TRUE(Desktop::waitUntil(
        [&] { return served.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 5000));
    // Compared byte for byte, so a cut or altered transfer fails even if it would still decode as
    // a picture.
    EXPECT_EQ(served.get().out, png);
}

TEST(XcbPasteboard, WriteAfterAnotherOwnerTakesTheSelectionBackWithoutRunningTheEventLoop) {
    Pasteboard& pasteboard = Pasteboard::general();
    // The first write makes this process the owner, so that the claim by xclip below really takes
    // the selection away from it.
    pasteboard.write({{plain, "first"}, {"com.corvo.wrenfold.internal", ""}});
    // A later owner; its claim is newer than any time Qt has seen, since no event ran here.
    // xclip claims from a background child: wait for it without running the event loop.
    xclip("taken by xclip");
    bool taken = false;
    for (int i = 0; i < 100 && !taken; ++i) {
        // Asked through a second xclip, with sleeps between the tries, because Desktop::waitUntil
        // would run the event loop and let Qt see a newer time. Up to 100 tries are made, 20 ms
        // apart.
        taken = Desktop::run("xclip", {"-selection", "clipboard", "-o"}).out == "taken by xclip";
        if (!taken)
            QThread::msleep(20);
    }
    ASSERT_TRUE(taken) << "xclip never took the selection";
    bool loopRan = false;
    // A timer of zero fires on the next pass of the event loop, so the flag reveals a pass made
    // inside the write. It has to be checked before the wait further down, which runs the loop and
    // sets it anyway.
    QTimer::singleShot(0, [&] { loopRan = true; });
    // The X server ignores a claim whose time is older than that of the current owner. A write
    // that used the last time Qt had seen would therefore lose to xclip, and the read below would
    // not return the new text.
    pasteboard.write({{plain, "mine again"}, {"com.corvo.wrenfold.internal", ""}});
    EXPECT_FALSE(loopRan) << "the write ran the event loop";
    auto served = std::async(std::launch::async, [] {
        return Desktop::run("xclip", {"-selection", "clipboard", "-o"});
    });
    ASSERT_TRUE(Desktop::waitUntil(
        [&] { return served.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 5000));
    EXPECT_EQ(served.get().out, QByteArray("mine again"));
}
