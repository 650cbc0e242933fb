#pragma once

#include <QByteArray>
#include <QImage>
#include <QPoint>
#include <QProcess>
#include <QRect>
#include <QString>

// Another application for the end-to-end tests: the test helper showing a picture at an exact
// place, on the screen pixel for pixel before the constructor returns. It can report the
// presses and keys it gets, one "press=X,Y" or "key=T" line each.
class PictureWindow {
public:
    struct Options {
        bool framed = false; // framed by the window manager; else without a frame
        bool reportsPresses = false;
        bool reportsKeys = false;
    };

    PictureWindow(const QImage& image, QPoint at, Options options);
    ~PictureWindow();
    PictureWindow(const PictureWindow&) = delete;
    PictureWindow& operator=(const PictureWindow&) = delete;

    QString window() const { return m_window; }
    QRect geometry() const;
    void focus();
    // Everything reported so far.
    QByteArray reports();
    void forget();

private:
    QString m_path;
    QProcess m_process;
    QString m_window;
    QByteArray m_reports;
};
