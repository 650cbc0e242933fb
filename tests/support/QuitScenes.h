#pragma once

#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QRect>
#include <QString>

#include <optional>

class LarkspanProcess;
class UpdateServer;

// Larkspan with one of its windows open, as the quit tests and the quit bench need it: the real
// binary in the private X session, its update feed a local HTTPS server. Each step answers an
// empty text when it worked, else what went wrong.
namespace QuitScenes {

// What the feed answers.
enum class Feed {
    newer,    // a newer version, whose download address leads nowhere
    same,     // the version Larkspan has
    missing,  // 404
    stalling, // a newer version whose download stalls after a few bytes
};

// How the window is opened.
enum class Way {
    menu,         // the status-menu item that many steps up from its bottom
    firstRun,     // the first-run guide opens on its own
    rowMenu,      // the history panel's row menu on an image: "标注…"
    waylandMenu,  // under Wayland the menu offers the permission guide: that many steps down
    blockedStore, // the data folder is a file: the fatal alert
    download,     // the offer of the stalling download, accepted: the installer's panel
};

struct Scene {
    const char* name;
    Feed feed;
    Way way;
    int menuSteps;
    QString window; // the title of what is open
};

// Every kind of window that a quit must not wait for.
QList<Scene> all();

// A visible Larkspan window of that title, with its geometry.
std::optional<QRect> windowTitled(const QString& title);

// The history database of the session's home, and one query of it through the sqlite3 tool.
QString database();
QString sql(const QString& query);

// Answers the feed at "/version.json" of the server (and the stalling download beside it).
void serve(UpdateServer& server, Feed feed);
// The route of a download that sends a few bytes of the 4,096 it claims, then nothing for 60 s.
QJsonObject stallingDownload();
// The settings file of the session's home, with the server's feed in it.
QString settingsPath();
// Further lines of the settings file ("key=value\n" each) go after the feed.
QString writeSettings(const UpdateServer& server, const QByteArray& moreSettings = {});

// Starts a fresh process on the server's feed, its temporary folder the one given; waits for its
// tray icon unless told otherwise, and answers where it is.
QString launch(LarkspanProcess& larkspan, UpdateServer& server, const QString& temp,
               std::optional<QRect>* icon, bool guide = false,
               const QList<QPair<QString, QString>>& environment = {}, bool waitForIcon = true,
               const QByteArray& moreSettings = {});

// Opens the status menu from its icon; takes the item that many steps up from its bottom, or
// down from its top, or none. Says so when the menu did not open: no key is sent then.
enum class From { bottom, top, none };
QString choose(const QRect& icon, int steps, From from = From::bottom);

// Starts Larkspan for the scene and opens its window. Folders it needs go under scratch.
QString open(LarkspanProcess& larkspan, UpdateServer& server, const Scene& scene, const QString& scratch);

// Copies the text with xclip until the history records it.
QString recordCopy(const QString& text);

// The folder that stood in the store's place in the blocked-store scene, under scratch.
QString blockedStore(const QString& scratch);

} // namespace QuitScenes
