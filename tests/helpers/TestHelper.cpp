// A second X client for tests: holds a key grab, or shows a window, until it is killed.
//   larkspan_test_helper grab KEYCODE MODIFIERS      prints "status=N"
//   larkspan_test_helper window TITLE [DESKTOP_ID]  prints "window=N"
//   larkspan_test_helper picture FILE X Y [framed] [slow=MS] [presses] [keys]
//                                                   shows an image at 1:1 with its top-left corner
//                                                   at X,Y (framed: a normal window the window
//                                                   manager places and frames; slow: every paint
//                                                   starts MS ms late; presses: prints "press=X,Y"
//                                                   for every mouse press it gets; keys: prints
//                                                   "key=TEXT" for every key press); prints "window=N"
//   larkspan_test_helper lock-group N               locks keyboard group N, as a layout-switch key does
//   larkspan_test_helper fcitx-client               holds a focused Fcitx 5 input context; prints "ic=PATH"
//   larkspan_test_helper accessible TITLE           a 400 × 300 window with a 160 × 40 button "Big Button"
//                                                   at its top left; prints "window=N"
//   larkspan_test_helper many-targets N             owns the clipboard offering N distinct targets, none
//                                                   of them readable; prints "owned", then "requested T"
//                                                   for every request, and "lost" when another owner takes it
//   larkspan_test_helper drip                       owns the clipboard offering UTF8_STRING, sent by INCR one
//                                                   byte per chunk for as long as the reader asks; prints
//                                                   "owned", then "chunks N" every 1,000 chunks
#include "Platform/HotkeyGrabber.h"

#include <QApplication>
#include <QLabel>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPixmap>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QWindow>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>
#include <QWidget>

#define explicit xkb_explicit
#include <xcb/xkb.h>
#undef explicit

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// A client that is slow to repaint what was uncovered: each exposure is answered late. (Qt
// answers it from its backing store, without a paint event, so the delay goes there.)
class SlowExposure : public QObject {
public:
    explicit SlowExposure(int delayMs) : m_delayMs(delayMs) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Expose)
            QThread::msleep(m_delayMs);
        return false;
    }

private:
    int m_delayMs;
};

// Tells the test of every mouse press the window gets.
class PressLog : public QObject {
protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonPress) {
            const QPointF at = static_cast<QMouseEvent*>(event)->globalPosition();
            std::printf("press=%d,%d\n", int(at.x()), int(at.y()));
            std::fflush(stdout);
        }
        return false;
    }
};

// Tells the test of every key press the window gets.
class KeyLog : public QObject {
protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            std::printf("key=%s\n", qPrintable(static_cast<QKeyEvent*>(event)->text()));
            std::fflush(stdout);
        }
        return false;
    }
};

struct StringPair {
    QString first;
    QString second;
};
Q_DECLARE_METATYPE(StringPair)

QDBusArgument& operator<<(QDBusArgument& argument, const StringPair& pair) {
    argument.beginStructure();
    argument << pair.first << pair.second;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, StringPair& pair) {
    argument.beginStructure();
    argument >> pair.first >> pair.second;
    argument.endStructure();
    return argument;
}

namespace {

// An input context of Fcitx 5 with the focus, as a text field of an application has.
int fcitxClient(QApplication& app) {
    qDBusRegisterMetaType<StringPair>();
    qDBusRegisterMetaType<QList<StringPair>>();
    QDBusConnection bus = QDBusConnection::sessionBus();
    QDBusMessage create =
        QDBusMessage::createMethodCall("org.fcitx.Fcitx5", "/org/freedesktop/portal/inputmethod",
                                       "org.fcitx.Fcitx.InputMethod1", "CreateInputContext");
    create << QVariant::fromValue(QList<StringPair>{{"program", "larkspan_test_helper"}});
    const QDBusMessage created = bus.call(create, QDBus::Block, 5000);
    if (created.type() != QDBusMessage::ReplyMessage || created.arguments().isEmpty()) {
        std::fprintf(stderr, "fcitx-client: %s\n", qPrintable(created.errorMessage()));
        return 1;
    }
    const QString path = created.arguments().constFirst().value<QDBusObjectPath>().path();
    const QDBusMessage focused = bus.call(
        QDBusMessage::createMethodCall("org.fcitx.Fcitx5", path, "org.fcitx.Fcitx.InputContext1", "FocusIn"),
        QDBus::Block, 5000);
    if (focused.type() != QDBusMessage::ReplyMessage) {
        std::fprintf(stderr, "fcitx-client: %s\n", qPrintable(focused.errorMessage()));
        return 1;
    }
    std::printf("ic=%s\n", qPrintable(path));
    std::fflush(stdout);
    return app.exec();
}

int lockGroup(unsigned group) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c))
        return 1;
    std::free(xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, 1, 0), nullptr));
    xcb_generic_error_t* error =
        xcb_request_check(c, xcb_xkb_latch_lock_state_checked(c, XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1,
                                                              xcb_xkb_group_t(group), 0, 0, 0));
    const int status = error ? 1 : 0;
    std::free(error);
    xcb_disconnect(c);
    return status;
}

// Makes a window that owns the clipboard, at the server's own time; XCB_WINDOW_NONE when
// another owner won. Prints "owned" for the test that waits on it.
xcb_window_t ownClipboard(xcb_connection_t* c, const xcb_screen_t* screen, xcb_atom_t clipboard) {
    const xcb_window_t window = xcb_generate_id(c);
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    // A zero-length append yields a property notice that carries the server's time.
    xcb_change_property(c, XCB_PROP_MODE_APPEND, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(c);
    xcb_timestamp_t time = XCB_CURRENT_TIME;
    while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
        const bool notice = (event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY;
        if (notice)
            time = reinterpret_cast<xcb_property_notify_event_t*>(event)->time;
        std::free(event);
        if (notice)
            break;
    }
    xcb_set_selection_owner(c, window, clipboard, time);
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr);
    const bool owned = owner && owner->owner == window;
    std::free(owner);
    if (!owned)
        return XCB_WINDOW_NONE;
    std::printf("owned\n");
    std::fflush(stdout);
    return window;
}

// A hostile owner: its TARGETS list names n atoms of its own, so the reader has to learn every name.
int manyTargets(unsigned n) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c))
        return 1;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    // The list goes in one property, as no well-behaved owner would send it: big requests on.
    xcb_get_maximum_request_length(c);
    const auto intern = [c](const QByteArray& name) {
        return xcb_intern_atom(c, 0, uint16_t(name.size()), name.constData());
    };
    const auto atomOf = [c](xcb_intern_atom_cookie_t cookie) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
        const xcb_atom_t atom = reply ? reply->atom : XCB_ATOM_NONE;
        std::free(reply);
        return atom;
    };
    const xcb_atom_t clipboard = atomOf(intern("CLIPBOARD"));
    const xcb_atom_t targets = atomOf(intern("TARGETS"));
    std::vector<xcb_intern_atom_cookie_t> cookies;
    cookies.reserve(n);
    for (unsigned i = 0; i < n; ++i)
        cookies.push_back(intern("application/x-hostile-" + QByteArray::number(i)));
    std::vector<xcb_atom_t> offered{targets};
    for (const xcb_intern_atom_cookie_t cookie : cookies)
        offered.push_back(atomOf(cookie));
    const xcb_window_t window = ownClipboard(c, screen, clipboard);
    if (window == XCB_WINDOW_NONE)
        return 1;
    while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
        const uint8_t type = event->response_type & 0x7f;
        if (type == XCB_SELECTION_CLEAR) {
            std::printf("lost\n");
            std::fflush(stdout);
        } else if (type == XCB_SELECTION_REQUEST) {
            const auto* request = reinterpret_cast<xcb_selection_request_event_t*>(event);
            xcb_get_atom_name_reply_t* name =
                xcb_get_atom_name_reply(c, xcb_get_atom_name(c, request->target), nullptr);
            std::printf("requested %.*s\n", name ? xcb_get_atom_name_name_length(name) : 0,
                        name ? xcb_get_atom_name_name(name) : "");
            std::fflush(stdout);
            std::free(name);
            xcb_selection_notify_event_t notify{};
            notify.response_type = XCB_SELECTION_NOTIFY;
            notify.time = request->time;
            notify.requestor = request->requestor;
            notify.selection = request->selection;
            notify.target = request->target;
            notify.property = XCB_ATOM_NONE;
            if (request->target == targets && request->property != XCB_ATOM_NONE) {
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, request->property,
                                    XCB_ATOM_ATOM, 32, uint32_t(offered.size()), offered.data());
                notify.property = request->property;
            }
            xcb_send_event(c, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT,
                           reinterpret_cast<const char*>(&notify));
            xcb_flush(c);
        }
        std::free(event);
    }
    xcb_disconnect(c);
    return 0;
}

// A hostile owner that answers UTF8_STRING with an INCR transfer of one-byte chunks that never
// ends: each deletion of the property by the reader is answered with the next byte.
int drip() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c))
        return 1;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const auto atom = [c](const char* name) {
        xcb_intern_atom_reply_t* reply =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : XCB_ATOM_NONE;
        std::free(reply);
        return value;
    };
    const xcb_atom_t clipboard = atom("CLIPBOARD"), targets = atom("TARGETS"), incr = atom("INCR"),
                     text = atom("UTF8_STRING");
    const xcb_window_t window = ownClipboard(c, screen, clipboard);
    if (window == XCB_WINDOW_NONE)
        return 1;
    // The transfers under way: requestor window and property.
    std::vector<std::pair<xcb_window_t, xcb_atom_t>> transfers;
    long long chunks = 0;
    while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
        const uint8_t type = event->response_type & 0x7f;
        if (type == XCB_SELECTION_REQUEST) {
            const auto* request = reinterpret_cast<xcb_selection_request_event_t*>(event);
            xcb_selection_notify_event_t notify{};
            notify.response_type = XCB_SELECTION_NOTIFY;
            notify.time = request->time;
            notify.requestor = request->requestor;
            notify.selection = request->selection;
            notify.target = request->target;
            notify.property = request->property;
            if (request->target == targets) {
                const xcb_atom_t offered[] = {targets, text};
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, request->property,
                                    XCB_ATOM_ATOM, 32, 2, offered);
            } else if (request->target == text) {
                const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
                xcb_change_window_attributes(c, request->requestor, XCB_CW_EVENT_MASK, &events);
                const uint32_t lowerBound = 1 << 20;
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, request->property, incr, 32,
                                    1, &lowerBound);
                transfers.emplace_back(request->requestor, request->property);
            } else {
                notify.property = XCB_ATOM_NONE;
            }
            xcb_send_event(c, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT,
                           reinterpret_cast<const char*>(&notify));
            xcb_flush(c);
        } else if (type == XCB_PROPERTY_NOTIFY) {
            const auto* p = reinterpret_cast<xcb_property_notify_event_t*>(event);
            for (const auto& [requestor, property] : transfers)
                if (p->window == requestor && p->atom == property && p->state == XCB_PROPERTY_DELETE) {
                    xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, text, 8, 1, "x");
                    xcb_flush(c);
                    if (++chunks % 1000 == 0) {
                        std::printf("chunks %lld\n", chunks);
                        std::fflush(stdout);
                    }
                }
        } else if (type == XCB_SELECTION_CLEAR) {
            std::printf("lost\n");
            std::fflush(stdout);
        }
        std::free(event);
    }
    xcb_disconnect(c);
    return 0;
}

} // namespace

int main(int argc, char* argv[]) {
    qputenv("QT_QPA_PLATFORM", "xcb");
    if (argc == 3 && QByteArray(argv[1]) == "lock-group")
        return lockGroup(QByteArray(argv[2]).toUInt());
    if (argc == 2 && QByteArray(argv[1]) == "drip")
        return drip();
    if (argc == 3 && QByteArray(argv[1]) == "many-targets")
        return manyTargets(QByteArray(argv[2]).toUInt());
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 4 && args[1] == u"grab") {
        const int status = HotkeyGrabber::shared().grab(1, args[2].toUInt(), args[3].toUInt());
        std::printf("status=%d\n", status);
        std::fflush(stdout);
        return app.exec();
    }
    if (args.size() >= 2 && args[1] == u"fcitx-client")
        return fcitxClient(app);
    if (args.size() >= 3 && args[1] == u"window") {
        // The desktop id becomes the WM_CLASS class as well, as Larkspan's own windows have it.
        if (args.size() >= 4) {
            QCoreApplication::setApplicationName(args[3]);
            QGuiApplication::setDesktopFileName(args[3]);
        }
        QWidget window;
        window.setWindowTitle(args[2]);
        window.resize(320, 200);
        window.show();
        std::printf("window=%llu\n", static_cast<unsigned long long>(window.winId()));
        std::fflush(stdout);
        return app.exec();
    }
    if (args.size() >= 5 && args[1] == u"picture") {
        const QStringList options = args.mid(5);
        const bool framed = options.contains(QStringLiteral("framed"));
        int delayMs = 0;
        for (const QString& option : options)
            if (option.startsWith(u"slow="))
                delayMs = option.mid(5).toInt();
        QLabel window(nullptr, framed
                                   ? Qt::Window
                                   : Qt::Window | Qt::X11BypassWindowManagerHint | Qt::FramelessWindowHint);
        const QPixmap picture(args[2]);
        window.setPixmap(picture);
        window.setContentsMargins(0, 0, 0, 0);
        window.setWindowTitle(QStringLiteral("picture"));
        window.setFixedSize(picture.size());
        window.move(args[3].toInt(), args[4].toInt());
        window.show();
        SlowExposure slowExposure(delayMs);
        if (delayMs > 0)
            window.windowHandle()->installEventFilter(&slowExposure);
        PressLog presses;
        if (options.contains(QStringLiteral("presses")))
            window.installEventFilter(&presses);
        KeyLog keys;
        if (options.contains(QStringLiteral("keys")))
            window.installEventFilter(&keys);
        std::printf("window=%llu\n", static_cast<unsigned long long>(window.winId()));
        std::fflush(stdout);
        return app.exec();
    }
    if (args.size() >= 3 && args[1] == u"accessible") {
        QWidget window;
        window.setWindowTitle(args[2]);
        auto* layout = new QVBoxLayout(&window);
        auto* button = new QPushButton(QStringLiteral("Big Button"));
        button->setFixedSize(160, 40);
        layout->addWidget(button);
        layout->addStretch();
        window.resize(400, 300);
        window.show();
        std::printf("window=%llu\n", static_cast<unsigned long long>(window.winId()));
        std::fflush(stdout);
        return app.exec();
    }
    std::fprintf(stderr, "usage: larkspan_test_helper grab KEYCODE MODIFIERS | window TITLE [DESKTOP_ID] | "
                         "picture FILE X Y [framed] [slow=MS] [presses] [keys] | lock-group N | fcitx-client "
                         "| accessible TITLE | "
                         "many-targets N | drip\n");
    return 2;
}
