#pragma once

// Realistic screenshots for recognition, made on the X server of a private session
// (tests/harness/xenv.sh): xterm windows in Noto CJK fonts on solid desktops set with xsetroot,
// grabbed from the screen, some annotated or cut at a window's edge. Each picture keeps the text
// a person reads in it.

#include <QColor>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace ScreenScenes {

struct Scene {
    QString name;
    QImage image;
    QStringList truth; // the lines a person reads, in any order
};

inline QByteArray run(const QString& program, const QStringList& args) {
    QProcess process;
    process.start(program, args);
    process.waitForFinished(10000);
    return process.readAllStandardOutput();
}

inline void wait(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
}

inline const QStringList& notes() {
    static const QStringList lines = {
        QStringLiteral("$ cat 笔记.txt"),
        QStringLiteral("剪贴板历史与截图标注"),
        QStringLiteral("Linux desktop screenshot test 2026"),
        QStringLiteral("今天天气很好，我们去公园散步。"),
        QStringLiteral("The quick brown fox jumps over the lazy dog"),
        QStringLiteral("终端输出：编译成功，0 个错误"),
        QStringLiteral("make -j8 && ./larkspan --version"),
    };
    return lines;
}

inline const QStringList& buildLog() {
    static const QStringList lines = {
        QStringLiteral("$ git log --oneline -3"),
        QStringLiteral("8617339 修复文字识别的颜色判断"),
        QStringLiteral("e5ca1b0 Add history search by text"),
        QStringLiteral("设置 通用 快捷键 关于"),
        QStringLiteral("Copy the text, then paste it: done"),
    };
    return lines;
}

// A terminal's fonts: DejaVu Sans Mono with Noto Sans Mono CJK SC for the double-width
// characters; or a CJK font alone, whose cells xterm makes as wide as its widest glyph, so every
// letter stands apart (the monospaced one, or the proportional Noto Sans CJK SC).
enum class Cells { mono, wideLetters, proportional };

// The xterm windows of one arrangement; closed with it.
class Desktop {
public:
    struct Window {
        QRect client; // the text area on the screen
        QRect frame;  // with the window manager's title bar and border
    };

    explicit Desktop(const QString& root) {
        run(QStringLiteral("xsetroot"), {QStringLiteral("-solid"), root});
    }
    ~Desktop() {
        for (auto& process : m_terminals) {
            process->kill();
            process->waitForFinished(2000);
        }
        wait(300);
    }
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // An xterm titled title showing lines, cursor hidden; its place once it is mapped.
    Window terminal(const QString& title, const QString& geometry, const QString& background,
                    const QString& ink, const QStringList& lines, Cells cells = Cells::mono) {
        const QString file = m_dir.filePath(title + QStringLiteral(".txt"));
        QFile out(file);
        if (out.open(QIODevice::WriteOnly))
            out.write((lines.join(u'\n') + u'\n').toUtf8());
        out.close();
        auto process = std::make_unique<QProcess>();
        process->start(QStringLiteral("xterm"),
                       {QStringLiteral("-u8"), QStringLiteral("-T"), title, QStringLiteral("-geometry"), geometry,
                        QStringLiteral("-bg"), background, QStringLiteral("-fg"), ink, QStringLiteral("-fa"),
                        cells == Cells::mono           ? QStringLiteral("DejaVu Sans Mono")
                        : cells == Cells::wideLetters ? QStringLiteral("Noto Sans Mono CJK SC")
                                                      : QStringLiteral("Noto Sans CJK SC"),
                        QStringLiteral("-fd"), QStringLiteral("Noto Sans Mono CJK SC"), QStringLiteral("-fs"), QStringLiteral("11"), QStringLiteral("-xrm"),
                        QStringLiteral("XTerm*scrollBar: false"), QStringLiteral("-e"), QStringLiteral("sh"),
                        QStringLiteral("-c"),
                        QStringLiteral("printf '\\033[?25l'; cat '%1'; exec sleep 600").arg(file)});
        m_terminals.push_back(std::move(process));
        QString id;
        for (int i = 0; i < 100 && id.isEmpty(); ++i) {
            id = QString::fromUtf8(run(QStringLiteral("xdotool"), {QStringLiteral("search"),
                                                                  QStringLiteral("--onlyvisible"),
                                                                  QStringLiteral("--name"), u'^' + title + u'$'}))
                     .section(u'\n', 0, 0)
                     .trimmed();
            if (id.isEmpty())
                wait(100);
        }
        const QString info = QString::fromUtf8(run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id}));
        const auto number = [&](const QString& label) {
            return QRegularExpression(label + QStringLiteral(R"(:\s+(-?\d+))")).match(info).captured(1).toInt();
        };
        Window window;
        window.client = QRect(number(QStringLiteral("Absolute upper-left X")),
                              number(QStringLiteral("Absolute upper-left Y")), number(QStringLiteral("Width")),
                              number(QStringLiteral("Height")));
        // left, right, top, bottom
        const QStringList extents =
            QString::fromUtf8(run(QStringLiteral("xprop"), {QStringLiteral("-id"), id, QStringLiteral("_NET_FRAME_EXTENTS")}))
                .section(u'=', 1)
                .split(u',');
        window.frame = window.client;
        if (extents.size() == 4)
            window.frame.adjust(-extents[0].trimmed().toInt(), -extents[2].trimmed().toInt(),
                                extents[1].trimmed().toInt(), extents[3].trimmed().toInt());
        return window;
    }

    // The whole screen once every window has drawn its text.
    static QImage grab() {
        wait(800);
        return QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
    }

private:
    QTemporaryDir m_dir;
    std::vector<std::unique_ptr<QProcess>> m_terminals;
};

inline QStringList withTitle(const QString& title, const QStringList& lines) {
    return QStringList{title} + lines;
}

// Marks as the annotation tools draw them: a rectangle, an arrow, a text label, numbered badges,
// a brush stroke and a mosaic over one line; text is the top left of the text, lineHeight the
// distance of two lines, in picture pixels.
inline void annotate(QImage& image, QPoint text, int lineHeight) {
    const auto lineY = [&](int line) { return text.y() + line * lineHeight; };
    // Mosaic first, over line 5, blocks of 8 px.
    const QRect mosaic(text.x(), lineY(5), image.width() - 2 * text.x(), lineHeight);
    const QImage cells = image.copy(mosaic).scaled(mosaic.width() / 8, std::max(1, mosaic.height() / 8),
                                                   Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QPainter painter(&image);
    painter.drawImage(mosaic, cells.scaled(mosaic.size(), Qt::IgnoreAspectRatio, Qt::FastTransformation));
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor red(0xe5, 0x39, 0x35);
    painter.setPen(QPen(red, 3));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(QRect(text.x() - 4, lineY(1) - 3, 600, 2 * lineHeight + 4));
    // Arrow from the lower right up to the end of line 2, through the empty right of the window.
    const QPointF tip(text.x() + 640, lineY(2) + 10);
    const QPointF tail(text.x() + 860, lineY(6) + 10);
    painter.drawLine(tail, tip);
    const QPointF along = (tip - tail) / std::hypot(tip.x() - tail.x(), tip.y() - tail.y());
    const QPointF across(-along.y(), along.x());
    painter.setBrush(red);
    painter.setPen(Qt::NoPen);
    painter.drawPolygon(QPolygonF{tip, tip - along * 16 + across * 7, tip - along * 16 - across * 7});
    // Label
    QFont font(QStringLiteral("Noto Sans CJK SC"));
    font.setPixelSize(18);
    painter.setFont(font);
    painter.setPen(red);
    painter.drawText(QPoint(text.x() + 820, lineY(7) + 16), QStringLiteral("Note 标注"));
    // Badges beside the ends of lines 1, 3 and 6.
    font.setPixelSize(13);
    font.setBold(true);
    painter.setFont(font);
    const QPoint badges[] = {
        {text.x() + 400, lineY(1) + 9}, {text.x() + 540, lineY(3) + 9}, {text.x() + 580, lineY(6) + 9}};
    for (int i = 0; i < 3; ++i) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(red);
        painter.drawEllipse(badges[i], 11, 11);
        painter.setPen(Qt::white);
        painter.drawText(QRect(badges[i] - QPoint(11, 11), QSize(22, 22)), Qt::AlignCenter, QString::number(i + 1));
    }
    // Brush: a translucent yellow stroke under line 4.
    QPainterPath brush(QPointF(text.x() + 20, lineY(4) + lineHeight - 1));
    brush.cubicTo(text.x() + 120, lineY(4) + lineHeight + 6, text.x() + 220, lineY(4) + lineHeight - 6,
                  text.x() + 340, lineY(4) + lineHeight + 1);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor(255, 193, 7, 200), 6, Qt::SolidLine, Qt::RoundCap));
    painter.drawPath(brush);
}

// Every scene; on a 1920 x 1080 screen of the private session.
inline std::vector<Scene> make() {
    std::vector<Scene> scenes;
    const auto margin = [](const QRect& r, int m) { return r.adjusted(-m, -m, m, m); };

    // Window captures with 20 px of desktop: each polarity of window on each polarity of desktop.
    const struct {
        const char* name;
        const char* background;
        const char* ink;
        const char* root;
        Cells cells;
    } windows[] = {{"window-light-on-dark", "white", "black", "#1d3557", Cells::mono},
                   {"window-dark-on-light", "#1e1e1e", "#dddddd", "#e9ecef", Cells::mono},
                   {"window-light-on-light", "white", "#222222", "#c8d0d8", Cells::mono},
                   {"window-dark-on-dark", "#282c34", "#abb2bf", "#0b1d33", Cells::wideLetters},
                   {"window-spaced-light-on-dark", "white", "black", "#1d3557", Cells::wideLetters}};
    for (const auto& w : windows) {
        Desktop desktop(QString::fromLatin1(w.root));
        const auto window = desktop.terminal(QStringLiteral("notes"), QStringLiteral("60x8+200+150"),
                                             QString::fromLatin1(w.background), QString::fromLatin1(w.ink), notes(), w.cells);
        scenes.push_back({QString::fromLatin1(w.name), Desktop::grab().copy(margin(window.frame, 20)),
                          withTitle(QStringLiteral("notes"), notes())});
    }

    // The whole screen: a light and a dark terminal side by side on a dark desktop, a third below.
    {
        Desktop desktop(QStringLiteral("#1d3557"));
        desktop.terminal(QStringLiteral("notes"), QStringLiteral("60x8+80+120"), QStringLiteral("white"),
                         QStringLiteral("black"), notes());
        desktop.terminal(QStringLiteral("build"), QStringLiteral("48x6+1100+160"), QStringLiteral("#1e1e1e"),
                         QStringLiteral("#dddddd"), buildLog());
        const QStringList todo = {QStringLiteral("待办：截图后识别文字"), QStringLiteral("Review pull request 41"),
                                  QStringLiteral("发布 1.2 版本")};
        desktop.terminal(QStringLiteral("todo"), QStringLiteral("40x4+300+640"), QStringLiteral("#fdf6e3"),
                         QStringLiteral("#586e75"), todo);
        scenes.push_back({QStringLiteral("screen-three-windows"), Desktop::grab(),
                          withTitle(QStringLiteral("notes"), notes()) + withTitle(QStringLiteral("build"), buildLog()) +
                              withTitle(QStringLiteral("todo"), todo)});
    }

    // A light terminal on a dark desktop, annotated; and selections cut at its edges.
    {
        Desktop desktop(QStringLiteral("#1d3557"));
        const auto window = desktop.terminal(QStringLiteral("notes"), QStringLiteral("60x8+200+150"),
                                             QStringLiteral("white"), QStringLiteral("black"), notes(),
                                             Cells::wideLetters);
        const QImage screen = Desktop::grab();
        const QRect capture = margin(window.frame, 20);
        QImage annotated = screen.copy(capture);
        const int lineHeight = window.client.height() / 8;
        annotate(annotated, window.client.topLeft() - capture.topLeft() + QPoint(2, 2), lineHeight);
        QStringList truth = withTitle(QStringLiteral("notes"), notes());
        truth.removeAt(6); // under the mosaic
        truth << QStringLiteral("Note 标注");
        scenes.push_back({QStringLiteral("annotated-terminal"), annotated, truth});

        // From a few pixels of desktop over the left border to the end of the text.
        const QRect left(window.frame.left() - 4, window.client.top() - 2, window.client.width() * 3 / 4,
                         window.client.height() + 6);
        scenes.push_back({QStringLiteral("selection-left-edge"), screen.copy(left), notes()});
        // The lower lines up to and over the right border.
        const QRect right(window.client.left(), window.client.top() + 2 * lineHeight, window.client.width() + 12,
                          window.client.height() - 2 * lineHeight + 8);
        scenes.push_back({QStringLiteral("selection-right-edge"), screen.copy(right), notes().mid(2)});
    }

    // Letter-spaced terminal text: with a proportional font, xterm spreads the cells to its
    // widest glyph.
    {
        Desktop desktop(QStringLiteral("#e9ecef"));
        const QStringList spaced = {QStringLiteral("Linux desktop screenshot test 2026"),
                                    QStringLiteral("剪贴板历史与截图标注"), QStringLiteral("make -j8 && ./larkspan")};
        const auto window = desktop.terminal(QStringLiteral("spaced"), QStringLiteral("72x5+200+150"),
                                             QStringLiteral("#1e1e1e"), QStringLiteral("#e0e0e0"), spaced,
                                             Cells::proportional);
        scenes.push_back({QStringLiteral("window-letter-spaced"), Desktop::grab().copy(margin(window.frame, 20)),
                          withTitle(QStringLiteral("spaced"), spaced)});
    }
    return scenes;
}

struct Score {
    int right = 0; // characters of the truth read right, less the stray ones read besides
    int total = 0;
    double share() const { return total ? 100.0 * right / total : 0.0; }
};

// Characters right, white space aside: each line of the truth is found where it reads best in
// the reading (lines may come back in another order, or joined), what it misses or gets wrong
// counts against it, and so does every character read outside the lines (a stray "|", a mark
// read as letters).
inline Score score(const QStringList& truth, const QString& read) {
    const auto visible = [](const QString& text) {
        QList<uint> points;
        for (uint c : text.toUcs4())
            if (!QChar::isSpace(c))
                points.append(c);
        return points;
    };
    const QList<uint> text = visible(read);
    std::vector<char> covered(std::size_t(text.size()), 0);
    Score result;
    int wrong = 0;
    for (const QString& line : truth) {
        const QList<uint> want = visible(line);
        result.total += int(want.size());
        // Edit distance of the line to the best substring of the reading, with where it starts.
        std::vector<int> cost(std::size_t(text.size()) + 1, 0), start(std::size_t(text.size()) + 1);
        for (qsizetype j = 0; j <= text.size(); ++j)
            start[std::size_t(j)] = int(j);
        for (qsizetype i = 1; i <= want.size(); ++i) {
            int diagonal = cost[0], diagonalStart = start[0];
            cost[0] = int(i);
            for (qsizetype j = 1; j <= text.size(); ++j) {
                const std::size_t k = std::size_t(j);
                const int above = cost[k], aboveStart = start[k];
                int best = diagonal + (want[i - 1] == text[j - 1] ? 0 : 1), from = diagonalStart;
                if (above + 1 < best)
                    best = above + 1, from = aboveStart;
                if (cost[k - 1] + 1 < best)
                    best = cost[k - 1] + 1, from = start[k - 1];
                cost[k] = best;
                start[k] = from;
                diagonal = above;
                diagonalStart = aboveStart;
            }
        }
        const auto end = std::min_element(cost.begin(), cost.end()) - cost.begin();
        wrong += cost[std::size_t(end)];
        for (int j = start[std::size_t(end)]; j < end; ++j)
            covered[std::size_t(j)] = 1;
    }
    wrong += int(std::count(covered.begin(), covered.end(), 0));
    result.right = std::max(0, result.total - wrong);
    return result;
}

// Characters right in reading order, white space aside: the truth's lines joined in their order
// against the whole reading, less one for every character missed, wrong, read besides or out of
// place (a table read column by column loses its rows).
inline Score orderedScore(const QStringList& truth, const QString& read) {
    const auto visible = [](const QString& text) {
        QList<uint> points;
        for (uint c : text.toUcs4())
            if (!QChar::isSpace(c))
                points.append(c);
        return points;
    };
    const QList<uint> want = visible(truth.join(u'\n'));
    const QList<uint> got = visible(read);
    std::vector<int> row(std::size_t(got.size()) + 1);
    for (qsizetype j = 0; j <= got.size(); ++j)
        row[std::size_t(j)] = int(j);
    for (qsizetype i = 1; i <= want.size(); ++i) {
        int diagonal = row[0];
        row[0] = int(i);
        for (qsizetype j = 1; j <= got.size(); ++j) {
            const std::size_t k = std::size_t(j);
            const int above = row[k];
            row[k] = std::min({row[k] + 1, row[k - 1] + 1, diagonal + (want[i - 1] == got[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return Score{std::max(0, int(want.size()) - row[std::size_t(got.size())]), int(want.size())};
}

// What `tesseract FILE - -l chi_sim+eng` reads in the picture, the engine alone.
inline QString tesseractAlone(const QImage& image) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("picture.png"));
    image.save(file, "PNG");
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("OMP_THREAD_LIMIT"), QStringLiteral("1"));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral("tesseract"), {file, QStringLiteral("-"), QStringLiteral("-l"),
                                                QStringLiteral("chi_sim+eng")});
    process.waitForFinished(120000);
    return QString::fromUtf8(process.readAllStandardOutput());
}

} // namespace ScreenScenes
