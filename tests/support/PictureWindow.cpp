/*
 * Runs the test helper as a process of its own that shows a picture, and talks to it through its
 * window and its output. The constructor saves the image, starts the helper, takes the window id
 * from what it prints and compares the screen with the image until they match. The other methods
 * work with that id or with the output collected since.
 */
#include "support/PictureWindow.h"

#include "support/Desktop.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

PictureWindow::PictureWindow(const QImage& image, QPoint at, Options options) {
    static int count = 0;
    m_path = TestEnvironment::makeFolder(QStringLiteral("picture-%1").arg(++count)) +
             QStringLiteral("/picture.png");
    image.save(m_path);
    QStringList args{"picture", m_path, QString::number(at.x()), QString::number(at.y())};
    if (options.reportsPresses)
        args << "presses";
    if (options.reportsKeys)
        args << "keys";
    if (options.framed)
        args << "framed";
    m_process.start(QStringLiteral(LARKSPAN_TEST_HELPER), args);
    m_process.waitForStarted();
    Desktop::waitUntil([&] {
        m_process.waitForReadyRead(50);
        // peek() leaves the bytes in the buffer for the readAll() below.
        return m_process.peek(64).contains("window=");
    });
    // Cuts off the seven characters of "window=": "window=123" gives "123".
    m_window = QString::fromUtf8(m_process.readAll().trimmed().mid(7));
    const bool drawn = Desktop::waitUntil(
        [&] {
            const QRect inside = Desktop::windowGeometry(m_window);
            // Images of different formats are never equal, so both become RGB32 first.
            return inside.size() == image.size() &&
                   Desktop::grabScreen().copy(inside).convertToFormat(QImage::Format_RGB32) ==
                       image.convertToFormat(QImage::Format_RGB32);
        },
        10000, 50);
    EXPECT_TRUE(drawn) << "the picture never showed on the screen";
}

PictureWindow::~PictureWindow() {
    m_process.kill();
    m_process.waitForFinished();
}

QRect PictureWindow::geometry() const {
    return Desktop::windowGeometry(m_window);
}

void PictureWindow::focus() {
    Desktop::run("xdotool", {"windowactivate", "--sync", m_window});
}

QByteArray PictureWindow::reports() {
    m_process.waitForReadyRead(20);
    m_reports += m_process.readAll();
    return m_reports;
}

void PictureWindow::forget() {
    // Takes in pending output first, so that it is dropped too.
    reports();
    m_reports.clear();
}
