// Recognition time and peak memory for screenshot-sized images and a small region, and the
// share of characters read right on rendered Chinese and English fixture lines.
#include "OCR/TextRecognizer.h"

#include "OCR/OcrFixtures.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPainter>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

OCROutcome recognize(const QImage& image) {
    QObject receiver;
    std::optional<OCROutcome> outcome;
    TextRecognizer::recognize(image, TextRecognizer::Priority::manual, &receiver,
                              [&](const OCROutcome& o) { outcome = o; });
    while (!outcome)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return *outcome;
}

QString textOf(const OCROutcome& outcome) {
    if (const auto* error = std::get_if<OCRError>(&outcome))
        return QStringLiteral("<error: %1>").arg(error->description);
    return std::get<OCRResult>(outcome).text();
}

// Peak resident memory of the process since the last reset, in MiB.
double peakMiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0;
}

void resetPeak() {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

// A desktop-like picture: title bar, sidebar, a list and paragraphs of mixed text.
QImage screenshot(QSize size, double scale, const std::vector<OcrFixtures::Line>& rows) {
    QImage image(size, QImage::Format_ARGB32);
    image.fill(QColor(0xf5, 0xf5, 0xf7));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const int px = int(14 * scale);
    painter.fillRect(QRect(0, 0, size.width(), int(36 * scale)), QColor(0xe0, 0xe0, 0xe4));
    painter.fillRect(QRect(0, int(36 * scale), int(240 * scale), size.height()), QColor(0xea, 0xea, 0xee));
    painter.setPen(Qt::black);
    int y = int(60 * scale);
    for (std::size_t i = 0; y < size.height() - px * 2; ++i) {
        const OcrFixtures::Line& row = rows[i % rows.size()];
        painter.setFont(OcrFixtures::fontFor(row.chinese, px));
        painter.drawText(QPoint(int(20 * scale), y), row.text.left(8));
        painter.drawText(QPoint(int(280 * scale), y), row.text);
        if (size.width() > 1200 * scale)
            painter.drawText(QPoint(size.width() / 2 + int(40 * scale), y), rows[(i + 3) % rows.size()].text);
        painter.setPen(QColor(0xcc, 0xcc, 0xcc));
        painter.drawLine(int(280 * scale), y + px / 2, size.width() - int(20 * scale), y + px / 2);
        painter.setPen(Qt::black);
        y += px * 3;
    }
    return image;
}

int editDistance(const QList<uint>& a, const QList<uint>& b) {
    std::vector<int> row(b.size() + 1);
    for (qsizetype j = 0; j <= b.size(); ++j)
        row[j] = int(j);
    for (qsizetype i = 1; i <= a.size(); ++i) {
        int diagonal = row[0];
        row[0] = int(i);
        for (qsizetype j = 1; j <= b.size(); ++j) {
            const int above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

QList<uint> withoutSpaces(const QString& text) {
    QList<uint> points;
    for (uint c : text.toUcs4())
        if (!QChar::isSpace(c))
            points.append(c);
    return points;
}

void timeCase(const char* name, const QImage& image, int runs) {
    recognize(image); // engine and caches warm
    resetPeak();
    std::vector<double> times;
    QString text;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        text = textOf(recognize(image));
        times.push_back(timer.nsecsElapsed() / 1e9);
    }
    std::sort(times.begin(), times.end());
    if (qEnvironmentVariableIsSet("OCR_BENCH_VERBOSE"))
        std::printf("%s\n", qPrintable(text.left(600)));
    std::printf("%-22s %5dx%-5d  median %.3f s  min %.3f s  peak RSS %.0f MiB  lines %lld\n", name,
                image.width(), image.height(), times[times.size() / 2], times.front(), peakMiB(),
                static_cast<long long>(text.count(u'\n') + (text.isEmpty() ? 0 : 1)));
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QString dataDir =
        QFileInfo(QStringLiteral(__FILE__)).dir().absoluteFilePath(QStringLiteral("../../tests/data"));
    const std::vector<OcrFixtures::Line> rows = OcrFixtures::lines(dataDir);
    if (rows.empty()) {
        std::fprintf(stderr, "no fixture lines in %s\n", qPrintable(dataDir));
        return 1;
    }

    QElapsedTimer warm;
    warm.start();
    TextRecognizer::warmUp();
    recognize(QImage(16, 16, QImage::Format_RGB32));
    std::printf("first use (library, language data)  %.3f s\n", warm.nsecsElapsed() / 1e9);

    const std::vector<OcrFixtures::Line> region = {rows[0], rows[1], rows[4], rows[5]};
    timeCase("region 600x200", OcrFixtures::render(region, QSize(600, 200), 14).copy(0, 0, 600, 200), 7);
    timeCase("screenshot 1920x1080", screenshot(QSize(1920, 1080), 1.0, rows), 3);
    timeCase("screenshot 3840x2160", screenshot(QSize(3840, 2160), 2.0, rows), 3);

    // Accuracy: every fixture line alone, at common screen sizes, dark on light and light on dark.
    int right = 0;
    int total = 0;
    int exact = 0;
    int cases = 0;
    for (int px : {12, 13, 14, 16, 18, 20, 24}) {
        for (bool dark : {false, true}) {
            for (const OcrFixtures::Line& row : rows) {
                const QColor ink = dark ? QColor(0xdd, 0xdd, 0xdd) : Qt::black;
                const QColor paper = dark ? QColor(0x1e, 0x1e, 0x1e) : Qt::white;
                const QImage image =
                    OcrFixtures::render({row}, QSize(px * 2 + px * 30, px * 4), px, ink, paper);
                const QString read = textOf(recognize(image));
                const QList<uint> expected = withoutSpaces(row.text);
                const int wrong =
                    std::min<int>(int(expected.size()), editDistance(expected, withoutSpaces(read)));
                right += int(expected.size()) - wrong;
                total += int(expected.size());
                exact += read == row.text ? 1 : 0;
                ++cases;
                if (read != row.text && qEnvironmentVariableIsSet("OCR_BENCH_VERBOSE"))
                    std::printf("  %2dpx %s: %s -> %s\n", px, dark ? "dark " : "light", qPrintable(row.text),
                                qPrintable(read));
            }
        }
    }
    std::printf("accuracy  %d / %d characters right (%.1f %%), %d / %d lines exact\n", right, total,
                100.0 * right / std::max(1, total), exact, cases);
    return 0;
}
