#include "Capture/PermissionGuideWindow.h"

#include "support/Desktop.h"

#include <QCoreApplication>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

QString property(const QString& window, const QString& name) {
    return QString::fromUtf8(
        Desktop::run(QStringLiteral("xprop"), {QStringLiteral("-id"), window, name}).out);
}

QString rootProperty(const QString& name) {
    return QString::fromUtf8(Desktop::run(QStringLiteral("xprop"), {QStringLiteral("-root"), name}).out);
}

bool isViewable(const QString& window) {
    return QString::fromUtf8(Desktop::run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), window}).out)
        .contains(QStringLiteral("Map State: IsViewable"));
}

bool pump(const std::function<bool()>& condition) {
    return Desktop::waitUntil(
        [&] {
            QCoreApplication::processEvents();
            return condition();
        },
        5000);
}

} // namespace

TEST(PermissionGuideWindowX11Test, StaysOnEveryWorkspace) {
    // An ordinary window, left behind when the workspace changes.
    QWidget bystander;
    bystander.resize(200, 100);
    bystander.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&bystander));
    PermissionGuideWindow guide({{[] { return true; }, [] { return true; }, [] {}, [] {}, [] {},
                                  [](int, QObject*, std::function<void()>) {}},
                                 [](std::chrono::milliseconds, std::function<void()>) {},
                                 [] {}});
    guide.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(guide.window()));
    const QString window = QString::number(guide.window()->winId());

    // Every desktop; and sticky where the window manager has that state (openbox has not, and
    // keeps the window on every workspace through the desktop number alone).
    QString desktop;
    EXPECT_TRUE(pump([&] {
        desktop = property(window, QStringLiteral("_NET_WM_DESKTOP"));
        return desktop.contains(QStringLiteral("_NET_WM_DESKTOP(CARDINAL) = 4294967295"));
    })) << desktop.toStdString();
    if (rootProperty(QStringLiteral("_NET_SUPPORTED")).contains(QStringLiteral("_NET_WM_STATE_STICKY")))
        EXPECT_TRUE(pump([&] {
            return property(window, QStringLiteral("_NET_WM_STATE"))
                .contains(QStringLiteral("_NET_WM_STATE_STICKY"));
        }));

    Desktop::run(QStringLiteral("xdotool"), {QStringLiteral("set_num_desktops"), QStringLiteral("2")});
    Desktop::run(QStringLiteral("xdotool"), {QStringLiteral("set_desktop"), QStringLiteral("1")});
    const bool left = pump([&] { return !isViewable(QString::number(bystander.winId())); });
    const bool viewable = isViewable(window);
    Desktop::run(QStringLiteral("xdotool"), {QStringLiteral("set_desktop"), QStringLiteral("0")});
    ASSERT_TRUE(left) << "the workspace did not change";
    EXPECT_TRUE(viewable) << "the guide stayed behind on the first workspace";
    guide.closeTapped();
}
