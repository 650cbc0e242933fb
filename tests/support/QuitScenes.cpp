/*
 * Brings Larkspan to a given state on the screen, such as an open dialog, a settings window or a
 * download under way. all() is the table of these scenes, and open() plays one: it sets what the
 * update server answers, prepares the store or the environment, launches the program, drives it
 * with xdotool and waits for the window the scene names. The steps that can fail return a text,
 * empty on success, and open() goes on only while it is empty. Routes, settings and a seeded store
 * must be in place before the program starts.
 */
#include "support/QuitScenes.h"

#include "Platform/Bundle.h"
#include "Platform/PasteboardTypes.h"
#include "Shared/AppPaths.h"
#include "Storage/ClipStore.h"
#include "support/Desktop.h"
#include "support/UpdateServer.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonObject>
#include <QThread>

namespace QuitScenes {

namespace {

QJsonObject json(const QString& body) {
    return {{QStringLiteral("status"), 200},
            {QStringLiteral("type"), QStringLiteral("application/json")},
            {QStringLiteral("body"), body}};
}

QString titleOf(const QString& window) {
    return QString::fromUtf8(Desktop::run("xdotool", {"getwindowname", window}).out).trimmed();
}

// A history of one image, written straight into the store before Larkspan opens it.
QString seedImage() {
    // Deletes the whole data folder, so that the image is the only clip and therefore the first
    // row, which annotateFirstRow() clicks.
    QDir(AppPaths::applicationSupport()).removeRecursively();
    auto opened = ClipStore::open();
    if (!opened)
        return opened.error().description();
    QImage image(360, 220, QImage::Format_RGB32);
    image.fill(QColor(235, 235, 235));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    // The same PNG bytes serve as entry, thumbnail, size and hash, so the fields agree with one
    // another. The hash is SHA-256 written as hex.
    CapturedClip clip;
    clip.kind = ClipKind::image;
    clip.preview = QStringLiteral("截图 360×220");
    clip.entries = {{QString::fromUtf16(PasteboardTypes::png), png}};
    clip.thumbnailPNG = png;
    clip.byteSize = png.size();
    clip.contentHash = QString::fromLatin1(QCryptographicHash::hash(png, QCryptographicHash::Sha256).toHex());
    const auto item = opened.value()->insert(clip, std::nullopt);
    return item ? QString() : item.error().description();
}

// Opens the history panel with its hot key (the first presses may come before the launch
// registered it), then the first row's menu, and takes its first item.
QString annotateFirstRow() {
    // The title alone does not single out the panel, as the update alerts are called "Larkspan"
    // too; the height above 400 does.
    const auto panel = [&]() -> std::optional<QRect> {
        for (const auto& [id, geometry] : Desktop::larkspanWindows())
            if (geometry.height() > 400 && titleOf(id) == QStringLiteral("Larkspan"))
                return geometry;
        return std::nullopt;
    };
    std::optional<QRect> shown;
    if (!Desktop::waitUntil(
            [&] {
                // One press a round, then up to 600 ms for the panel to appear; the rounds go on
                // for 15 seconds. The rectangle found is kept in shown for the click below.
                Desktop::run("xdotool", {"key", "super+shift+v"});
                return Desktop::waitUntil([&] { return (shown = panel()).has_value(); }, 600, 10);
            },
            15000))
        return QStringLiteral("the history panel did not open");
    QThread::msleep(300);
    // The point is counted from the panel's top left corner: a panel at (100, 50) is clicked at
    // (300, 155). Button 3 is the right one, which opens the row's menu.
    Desktop::run("xdotool", {"mousemove", QString::number(shown->x() + 200),
                             QString::number(shown->y() + 105), "click", "3"});
    QThread::msleep(400);
    Desktop::run("xdotool", {"key", "--clearmodifiers", "Down"});
    Desktop::run("xdotool", {"key", "--clearmodifiers", "Return"});
    return {};
}

} // namespace

// After the name come the feed, the way there, the steps in the status menu and the title open()
// waits for. The steps are 0 where choose() is not called; waylandMenu counts them from the top. A
// change to the status menu's items may shift these numbers.
QList<Scene> all() {
    return {
        {"offer", Feed::newer, Way::menu, 5, QStringLiteral("Larkspan")},
        {"upToDate", Feed::same, Way::menu, 5, QStringLiteral("Larkspan")},
        {"checkFailed", Feed::missing, Way::menu, 5, QStringLiteral("Larkspan")},
        {"clearHistoryQuestion", Feed::same, Way::menu, 2, QStringLiteral("Larkspan")},
        {"settingsWindow", Feed::same, Way::menu, 4, QStringLiteral("Larkspan 设置")},
        {"firstRunGuide", Feed::same, Way::firstRun, 0, QStringLiteral("Larkspan 使用说明")},
        {"annotationEditor", Feed::same, Way::rowMenu, 0, QStringLiteral("标注")},
        {"permissionGuide", Feed::same, Way::waylandMenu, 4, QStringLiteral("Larkspan 权限")},
        {"fatalAlert", Feed::same, Way::blockedStore, 0, QStringLiteral("Larkspan启动失败")},
        {"installerPanel", Feed::stalling, Way::download, 5, QStringLiteral("正在更新 Larkspan")},
    };
}

// The title must match exactly. Several windows can share one, such as "Larkspan", and then the
// first in the list is the answer.
std::optional<QRect> windowTitled(const QString& title) {
    for (const auto& [id, geometry] : Desktop::larkspanWindows())
        if (titleOf(id) == title)
            return geometry;
    return std::nullopt;
}

QString database() {
    return AppPaths::applicationSupport() + QStringLiteral("/clip.db");
}

// The timeout lets sqlite3 wait up to five seconds for a lock, since Larkspan may be writing to
// the same database. The answer is text, so a count is compared with "1", not 1.
QString sql(const QString& query) {
    return QString::fromUtf8(Desktop::run("sqlite3", {"-cmd", ".timeout 5000", database(), query}).out)
        .trimmed();
}

// The version decides what the program sees: 99.0 is above its own, 0.0.0 is not, and a 404 makes
// the check fail.
void serve(UpdateServer& server, Feed feed) {
    QJsonObject manifest;
    switch (feed) {
    case Feed::newer:
        manifest = json(QStringLiteral(
            R"({"version":"99.0","downloadURL":"https://127.0.0.1:9/x.tar.gz","notes":"新功能"})"));
        break;
    case Feed::same:
        manifest =
            json(QStringLiteral(R"({"version":"0.0.0","downloadURL":"https://127.0.0.1:9/x.tar.gz"})"));
        break;
    case Feed::missing:
        manifest = {{QStringLiteral("status"), 404}, {QStringLiteral("body"), QStringLiteral("no")}};
        break;
    case Feed::stalling:
        // The server's own address goes in for %1, so that the download comes back to this server
        // and meets the stalling route below.
        manifest =
            json(QStringLiteral(
                     R"({"version":"99.0","downloadURL":"%1/stalled.tar.gz","sha256":"00","size":4096})")
                     .arg(server.base()));
        break;
    }
    server.setRoutes({{QStringLiteral("/version.json"), manifest},
                      {QStringLiteral("/stalled.tar.gz"), stallingDownload()}});
}

// The claim of 4096 agrees with the size in the stalling manifest, while the body has only three
// bytes, so the download stays unfinished. Change the two numbers together.
QJsonObject stallingDownload() {
    return {{QStringLiteral("status"), 200},
            {QStringLiteral("body"), QStringLiteral("abc")},
            {QStringLiteral("then"), QStringLiteral("stall")},
            {QStringLiteral("stall"), 60},
            {QStringLiteral("claim"), 4096}};
}

// XDG_CONFIG_HOME must be set in the test's own environment; without it the path would begin at
// the root folder.
QString settingsPath() {
    return qEnvironmentVariable("XDG_CONFIG_HOME") + QLatin1Char('/') + Bundle::identifier() +
           QStringLiteral(".conf");
}

QString writeSettings(const UpdateServer& server, const QByteArray& moreSettings) {
    // The old file goes first, so that no setting of an earlier launch lives on.
    QFile::remove(settingsPath());
    QDir().mkpath(QFileInfo(settingsPath()).absolutePath());
    QFile conf(settingsPath());
    if (!conf.open(QIODevice::WriteOnly))
        return conf.errorString();
    // moreSettings lands under [General] unless it opens a section of its own.
    conf.write("[General]\nupdate.feedURL=" + (server.base() + QStringLiteral("/version.json")).toUtf8() +
               "\n" + moreSettings);
    return {};
}

QString launch(LarkspanProcess& larkspan, UpdateServer& server, const QString& temp,
               std::optional<QRect>* icon, bool guide, const QList<QPair<QString, QString>>& environment,
               bool waitForIcon, const QByteArray& moreSettings) {
    // A process gets its environment when it starts, so all of it is set before start().
    // SSL_CERT_FILE names the certificates OpenSSL is to accept, here the test server's; TMPDIR is
    // the folder where open() later looks for the download.
    larkspan.setEnvironment(QStringLiteral("SSL_CERT_FILE"), server.caBundle());
    larkspan.setEnvironment(QStringLiteral("TMPDIR"), temp);
    for (const auto& [name, value] : environment)
        larkspan.setEnvironment(name, value);
    if (guide)
        larkspan.allowFirstRunGuide();
    if (const QString failure = writeSettings(server, moreSettings); !failure.isEmpty())
        return failure;
    if (!larkspan.start())
        return QStringLiteral("larkspan did not start");
    // Returns before the icon is looked for and leaves *icon as it was, for a launch that ends in
    // an alert instead of a tray icon.
    if (!waitForIcon)
        return {};
    std::optional<QRect> docked;
    if (!Desktop::waitUntil([&] { return (docked = Desktop::dockedIcon()).has_value(); }, 15000))
        return QStringLiteral("no tray icon\n") + larkspan.log();
    if (icon)
        *icon = docked;
    return {};
}

// Opens the status menu by a click on the icon and takes an item by keys: 5 steps from the bottom
// are five times Up, then Return. With From::none the menu is left open and nothing is chosen.
QString choose(const QRect& icon, int steps, From from) {
    QThread::msleep(300);
    // The menu: a Larkspan window taller than the icon, other than the windows of known titles.
    const auto menuOpen = [] {
        // Whatever is higher than 150 pixels and not listed here counts as the menu, so the title
        // of another window that may stand open at this point belongs in the list.
        const QStringList titles{QStringLiteral("Larkspan"), QStringLiteral("Larkspan 设置"),
                                 QStringLiteral("Larkspan 使用说明"), QStringLiteral("正在更新 Larkspan")};
        for (const auto& [id, geometry] : Desktop::larkspanWindows())
            if (geometry.height() > 150 && !titles.contains(titleOf(id)))
                return true;
        return false;
    };
    // menuOpen() is asked before each click, so that a menu already open is not clicked again. Up
    // to three clicks, with three seconds after each.
    for (int attempt = 0; attempt < 3 && !menuOpen(); ++attempt) {
        Desktop::run("xdotool", {"mousemove", QString::number(icon.center().x()),
                                 QString::number(icon.center().y()), "click", "1"});
        Desktop::waitUntil(menuOpen, 3000);
    }
    // Keys sent to whatever else has the focus would choose nothing, and the test would blame
    // the item for it.
    if (!menuOpen())
        return QStringLiteral("the status menu did not open");
    QThread::msleep(200);
    if (from == From::none)
        return {};
    QStringList keys{"key", "--delay", "80"};
    for (int i = 0; i < steps; ++i)
        keys << (from == From::bottom ? "Up" : "Down");
    keys << "Return";
    Desktop::run("xdotool", keys);
    return {};
}

// Where Larkspan would make its data folder if scratch/blocked-data were its data home. open()
// puts a plain file there, so the folder cannot be made.
QString blockedStore(const QString& scratch) {
    return scratch + QStringLiteral("/blocked-data/") + AppPaths::folderName(AppPaths::isDevBuild());
}

QString open(LarkspanProcess& larkspan, UpdateServer& server, const Scene& scene, const QString& scratch) {
    const QString temp = scratch + QStringLiteral("/tmp");
    QDir().mkpath(temp);
    std::optional<QRect> icon;
    QString failure;
    // Before the launch, so that the program's first check already finds the routes.
    serve(server, scene.feed);
    switch (scene.way) {
    case Way::menu:
    case Way::download:
        failure = launch(larkspan, server, temp, &icon);
        // launch() fills icon only on success, so *icon may be read only after failure is seen to
        // be empty.
        if (failure.isEmpty())
            failure = choose(*icon, scene.menuSteps);
        break;
    case Way::firstRun:
        failure = launch(larkspan, server, temp, &icon, true);
        break;
    case Way::rowMenu:
        failure = seedImage();
        if (failure.isEmpty())
            failure = launch(larkspan, server, temp, &icon);
        if (failure.isEmpty())
            failure = annotateFirstRow();
        break;
    case Way::waylandMenu:
        // Only the variable says Wayland; choose() still works the menu with xdotool.
        failure = launch(larkspan, server, temp, &icon, false,
                         {{QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland")}});
        if (failure.isEmpty())
            failure = choose(*icon, scene.menuSteps, From::top);
        break;
    case Way::blockedStore: {
        const QString blocked = blockedStore(scratch);
        QDir().mkpath(QFileInfo(blocked).absolutePath());
        QFile file(blocked);
        if (!file.open(QIODevice::WriteOnly))
            return file.errorString();
        file.write("not a folder");
        file.close();
        // The data home is the file's parent folder, so the program's own folder name leads to the
        // file. No icon is waited for.
        failure = launch(larkspan, server, temp, &icon, false,
                         {{QStringLiteral("XDG_DATA_HOME"), QFileInfo(blocked).absolutePath()}}, false);
        break;
    }
    }
    if (!failure.isEmpty())
        return failure;
    if (scene.way == Way::download) {
        // The offer, then its "下载并安装".
        if (!Desktop::waitUntil([] { return windowTitled(QStringLiteral("Larkspan")).has_value(); }, 30000))
            return QStringLiteral("no offer\n") + larkspan.log();
        QThread::msleep(300);
        Desktop::run("xdotool", {"key", "Return"});
    }
    if (!Desktop::waitUntil([&] { return windowTitled(scene.window).has_value(); }, 30000))
        return scene.window + QStringLiteral(" did not open\n") + larkspan.log();
    // The window alone does not prove that a download runs, so a file must also turn up in temp.
    if (scene.way == Way::download &&
        !Desktop::waitUntil(
            [&] { return !QDir(temp).entryList({QStringLiteral("Larkspan-*.dmg")}).isEmpty(); }, 10000))
        return QStringLiteral("the download did not start");
    return {};
}

// Copies again in each round, as a copy made before Larkspan watches the clipboard is not
// recorded. A round gives the store two seconds, and the rounds go on for 20. Exactly one row must
// have the text as its preview, so it must not be in the history twice. The text goes into the
// query between single quotes and must contain none itself.
QString recordCopy(const QString& text) {
    const bool recorded = Desktop::waitUntil(
        [&] {
            Desktop::run("xclip", {"-selection", "clipboard"}, 10000, text.toUtf8());
            return Desktop::waitUntil(
                [&] { return sql("select count(*) from clip_item where preview = '" + text + "'") == "1"; },
                2000);
        },
        20000);
    return recorded ? QString() : QStringLiteral("the copy was not recorded: ") + text;
}

} // namespace QuitScenes
