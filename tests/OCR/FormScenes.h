/*
 * Composes Tcl scripts as strings, runs one at a time in wish and cuts the window out of a screen
 * capture, pairing the picture with the text lines expected from it. TkWindow runs a script, waits
 * for the positions it prints and keeps them for grab(). make() ties this together, one Tk window
 * at a time, because they open at the same spot. Tables, list and headings take script and
 * expected lines from the same strings, while formTruth() repeats the form's text by hand. Fonts
 * named in a script must be among those the TkWindow constructor creates.
 */
#pragma once

// Screenshots of Tk windows made on the X server of a private session (tests/harness/xenv.sh):
// ruled tables, a spreadsheet grid, a two-column form, a list box, title bars, headings and
// 8 px text; the form annotated with Larkspan's own renderer; and captures resized as a
// screenshot of a scaled display is. Each picture keeps the lines a person reads, in reading
// order.

#include "Annotate/Annotation.h"
#include "Annotate/AnnotationRenderer.h"

#include "OCR/ScreenScenes.h"

#include <QFile>
#include <QHash>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>
#include <vector>

namespace FormScenes {

using ScreenScenes::Scene;

// A Tk window running script; the places of the widgets it names, once mapped.
class TkWindow {
public:
    // script builds the window in "."; widgets are the paths whose screen rectangles are wanted.
    TkWindow(const QString& title, const QString& script, const QStringList& widgets = {}) {
        // The geometry gives a position without a size, so the window takes the size its widgets
        // ask for.
        QString tcl =
            QStringLiteral("wm title . {%1}\nwm geometry . +160+120\n. configure -bg white\n").arg(title);
        // A negative -size counts pixels in Tk; a positive one would be points and change with the
        // screen's resolution. With px 15 this makes body15 and bold15. A size used in a script
        // has to be in this list.
        for (const int px : {8, 13, 15, 16, 18, 30, 36, 44, 52, 64}) {
            tcl += QStringLiteral("font create body%1 -family {Noto Sans CJK SC} -size -%1\n").arg(px);
            tcl += QStringLiteral("font create bold%1 -family {Noto Sans CJK SC} -size -%1 -weight bold\n")
                       .arg(px);
        }
        tcl += QStringLiteral("font create latin8 -family {DejaVu Sans} -size -8\n");
        tcl += script;
        // The first update maps the window, the pause gives the window manager time to place it,
        // and the second update takes in what changed. Asked too early, winfo would report a width
        // and height of 1.
        tcl += QStringLiteral("\nupdate\nafter 400\nupdate\n");
        for (const QString& widget : widgets)
            tcl += QStringLiteral(
                       "puts \"%1 [winfo rootx %1] [winfo rooty %1] [winfo width %1] [winfo height %1]\"\n")
                       .arg(widget);
        // Comes last, since its first word tells the constructor that the widget lines are out.
        // The area measured lies inside the window manager's frame, so its title bar stays out of
        // the picture. Without the flush Tcl would hold the lines back, as stdout is a pipe here.
        tcl += QStringLiteral(
            "puts \"window [winfo rootx .] [winfo rooty .] [winfo width .] [winfo height .]\"\n"
            "flush stdout\n");
        const QString file = m_dir.filePath(QStringLiteral("window.tcl"));
        QFile out(file);
        if (out.open(QIODevice::WriteOnly))
            out.write(tcl.toUtf8());
        out.close();
        m_process.start(QStringLiteral("wish"), {file});
        QByteArray printed;
        // Up to 200 rounds of 100 ms, about 20 s, end as soon as the closing line appears. The
        // output is gathered over the rounds, because one read may bring just part of it.
        for (int i = 0; i < 200 && !printed.contains("window "); ++i) {
            m_process.waitForReadyRead(100);
            printed += m_process.readAllStandardOutput();
        }
        for (const QByteArray& line : printed.split('\n')) {
            const QList<QByteArray> parts = line.trimmed().split(' ');
            // A name and four numbers make five parts; the empty piece after the last newline has
            // one and is skipped.
            if (parts.size() == 5)
                m_places.insert(QString::fromUtf8(parts[0]), QRect(parts[1].toInt(), parts[2].toInt(),
                                                                   parts[3].toInt(), parts[4].toInt()));
        }
        ScreenScenes::wait(300);
    }
    // Ends the process before the directory with its script goes. The wait also sees the window
    // off before the next one opens at the same position and is captured.
    ~TkWindow() {
        m_process.kill();
        m_process.waitForFinished(2000);
    }
    TkWindow(const TkWindow&) = delete;
    TkWindow& operator=(const TkWindow&) = delete;

    // The client area of the window on the screen.
    QRect client() const { return m_places.value(QStringLiteral("window")); }
    // A widget's rectangle on the screen.
    QRect place(const QString& widget) const { return m_places.value(widget); }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QHash<QString, QRect> m_places;
};

enum class Rules { hairline, solid, spreadsheet };

// A Tcl list word.
inline QString word(const QString& text) {
    // Braces keep Tcl from splitting at spaces or expanding $ and [ ], and turn an empty cell into
    // the valid word {}. The text must have balanced braces and not end in a backslash.
    return u'{' + text + u'}';
}

// A table of rows (cells split on '|') in the style of rules, rows rowHeight px high.
inline QString tableScript(const QStringList& rows, Rules rules, int rowHeight, int fontPx) {
    const QString grid = rules == Rules::spreadsheet ? QStringLiteral("#d4d4d4") : QStringLiteral("black");
    // The rules are the background of .o.t seen between the cells: a cell leaves 1 px at its left
    // and top, and the padding of .o.t inside .o adds the closing line at the right and bottom.
    QString tcl = QStringLiteral("frame .o -bg %1\npack .o -padx 14 -pady 14\n"
                                 "frame .o.t -bg %1\npack .o.t -padx {0 1} -pady {0 1}\n")
                      .arg(grid);
    for (int r = 0; r < rows.size(); ++r) {
        // Empty parts are kept, so "|A|B|C|D" gives five cells and the corner of the sheet stays
        // in place.
        const QStringList cells = rows[r].split(u'|');
        for (int c = 0; c < cells.size(); ++c) {
            // A spreadsheet has headers in two directions, the letters above and the numbers at
            // the left, grey and centred but in the body font. The other styles set the first row
            // in bold.
            const bool header = r == 0 || (rules == Rules::spreadsheet && c == 0);
            const QString name = QStringLiteral(".o.t.c%1_%2").arg(r).arg(c);
            const QString background =
                header && rules != Rules::hairline ? QStringLiteral("#eeeeee") : QStringLiteral("white");
            const QString font =
                (header && rules != Rules::spreadsheet ? QStringLiteral("bold%1") : QStringLiteral("body%1"))
                    .arg(fontPx);
            // Neighbouring solid cells touch, so the rule between them is 2 px wide, one from each
            // border, against 1 px in the other styles.
            const QString border =
                rules == Rules::solid ? QStringLiteral("-relief solid -bd 1") : QStringLiteral("-bd 0");
            const QString anchor =
                rules == Rules::spreadsheet && header ? QStringLiteral("center") : QStringLiteral("w");
            tcl += QStringLiteral("label %1 -text %2 -font %3 -bg %4 -fg #1a1a1a -anchor %5 -padx 8 %6\n")
                       .arg(name, word(cells[c]), font, background, anchor, border);
            const QString pad = rules == Rules::solid ? QStringLiteral("-padx 0 -pady 0")
                                                      : QStringLiteral("-padx {1 0} -pady {1 0}");
            tcl += QStringLiteral("grid %1 -row %2 -column %3 %4 -sticky nsew\n")
                       .arg(name)
                       .arg(r)
                       .arg(c)
                       .arg(pad);
        }
        // minsize is a lower bound and includes the cell's padding: 24 leaves a hairline label 23
        // px plus its 1 px rule, and a font that needs more makes the row higher.
        tcl += QStringLiteral("grid rowconfigure .o.t %1 -minsize %2\n").arg(r).arg(rowHeight);
    }
    return tcl;
}

// The expected line is the cells joined by a blank: "Chen Jie|化学|68|2024-05-03" becomes "Chen Jie
// 化学 68 2024-05-03". The empty corner cell of sheet() leaves its first line with a leading blank.
inline QStringList rowsAsLines(const QStringList& rows) {
    QStringList lines;
    for (const QString& row : rows)
        lines << row.split(u'|').join(u' ');
    return lines;
}

inline const QStringList& scoreTable() {
    static const QStringList rows = {
        QStringLiteral("姓名|科目|分数|日期"),         QStringLiteral("张伟|数学|92|2024-04-09"),
        QStringLiteral("李娜|English|85|2024-04-10"),  QStringLiteral("王芳|物理|77|2024-04-12"),
        QStringLiteral("Chen Jie|化学|68|2024-05-03"), QStringLiteral("刘洋|Biology|90|2024-05-06"),
    };
    return rows;
}

inline const QStringList& sheet() {
    static const QStringList rows = {
        QStringLiteral("|A|B|C|D"),
        QStringLiteral("1|Region|Q1|Q2|Total"),
        QStringLiteral("2|华东|1,204|1,388|2,592"),
        QStringLiteral("3|华北|986|1,021|2,007"),
        QStringLiteral("4|South|2,316|2,450|4,766"),
        QStringLiteral("5|West|745|802|1,547"),
        QStringLiteral("6|合计|5,251|5,661|10,912"),
    };
    return rows;
}

// The two-column form; the date field is named .f.e4.
inline QString formScript() {
    // Two label and value pairs per row; the loop below reads cells 0 to 3, so a row with fewer
    // would index past its end. formTruth() has to follow a change here.
    const QStringList fields = {QStringLiteral("姓名：|张伟|电话：|138 0013 8000"),
                                QStringLiteral("部门：|研发中心|邮箱：|zhang.wei@example.com"),
                                QStringLiteral("城市：|上海市|工号：|A-10293"),
                                QStringLiteral("状态：|在职|入职日期：|2024-04-09")};
    QString tcl = QStringLiteral("frame .f -bg white\npack .f -padx 16 -pady 16 -anchor nw\n");
    // Numbers the pairs across and then down, two per row: row 0 has .f.e0 and .f.e1, and the date
    // in row 3 gets 3 × 2 + 1 = 7, thus .f.e7, the name make() asks for.
    int n = 0;
    for (int r = 0; r < fields.size(); ++r) {
        const QStringList cells = fields[r].split(u'|');
        for (int c = 0; c < 4; c += 2) {
            const QString label = QStringLiteral(".f.l%1").arg(n);
            const QString entry = QStringLiteral(".f.e%1").arg(n);
            tcl += QStringLiteral("label %1 -text %2 -font body15 -bg white -fg #333333\n")
                       .arg(label, word(cells[c]));
            tcl += QStringLiteral("entry %1 -font body15 -relief solid -bd 1 -highlightthickness 0 -width 20 "
                                  "-fg #111111 -bg white\n%1 insert 0 %2\n")
                       .arg(entry, word(cells[c + 1]));
            // Labels are right-aligned against their entries, and the second label of a row gets
            // 36 px on its left to part the two halves.
            tcl += QStringLiteral("grid %1 -row %2 -column %3 -sticky e -padx {%4 6} -pady 7\n")
                       .arg(label)
                       .arg(r)
                       .arg(c)
                       .arg(c == 0 ? 0 : 36);
            tcl += QStringLiteral("grid %1 -row %2 -column %3 -sticky w -ipady 3\n")
                       .arg(entry)
                       .arg(r)
                       .arg(c + 1);
            ++n;
        }
    }
    // Room below the fields for notes.
    tcl += QStringLiteral("frame .gap -bg white -height 110\npack .gap -fill x\n");
    return tcl;
}

// Read across both halves of a row. No blank follows a label, since its full-width colon carries
// the space, but one stands between the pairs.
inline QStringList formTruth() {
    return {QStringLiteral("姓名：张伟 电话：138 0013 8000"),
            QStringLiteral("部门：研发中心 邮箱：zhang.wei@example.com"),
            QStringLiteral("城市：上海市 工号：A-10293"), QStringLiteral("状态：在职 入职日期：2024-04-09")};
}

// A window title bar in white on a blue gradient, with its three buttons, above a dialog.
inline QString titleBarScript(const QString& title, int width) {
    // arg() replaces the lowest-numbered marker alone, %1 here, so the %02x of Tcl's format
    // survive; a second arg() on this string would take them for marker 2. The colour starts at
    // (30, 90, 168); at x = 260 of 520, f is 0.5 and it is (65, 125, 199).
    QString tcl = QStringLiteral(
                      "canvas .c -width %1 -height 32 -highlightthickness 0 -bd 0\npack .c -fill x\n"
                      "for {set x 0} {$x < %1} {incr x} {\n"
                      "  set f [expr {double($x) / %1}]\n"
                      "  set col [format #%02x%02x%02x [expr {int(30 + 70 * $f)}] [expr {int(90 + 70 * $f)}] "
                      "[expr {int(168 + 62 * $f)}]]\n"
                      "  .c create line $x 0 $x 32 -fill $col\n}\n")
                      .arg(width);
    tcl +=
        QStringLiteral(".c create text 12 16 -anchor w -text %1 -fill white -font bold15\n").arg(word(title));
    for (int i = 0; i < 3; ++i) {
        const int left = width - 80 + 24 * i;
        tcl += QStringLiteral(".c create rectangle %1 9 %2 23 -outline white\n").arg(left).arg(left + 14);
    }
    // The three signs sit 3 px inside their boxes: with width 520 the boxes start at 440, 464 and
    // 488, and the bar runs from 443 to 451 in the first.
    tcl += QStringLiteral(".c create line %1 19 %2 19 -fill white\n").arg(width - 77).arg(width - 69);
    tcl += QStringLiteral(".c create rectangle %1 12 %2 20 -outline white\n").arg(width - 53).arg(width - 45);
    tcl += QStringLiteral(".c create line %1 12 %2 20 -fill white\n.c create line %1 20 %2 12 -fill white\n")
               .arg(width - 29)
               .arg(width - 21);
    return tcl;
}

// A capture of rect on the screen.
inline QImage grab(const QRect& rect) {
    return ScreenScenes::Desktop::grab().copy(rect);
}

inline QRect around(const QRect& r, int m) {
    return r.adjusted(-m, -m, m, m);
}

inline Annotation mark(Annotation::Kind kind, QPointF start, QPointF end, int ink, double width,
                       double font) {
    return Annotation::make(std::move(kind), start, end, Ink::palette[std::size_t(ink)], width, font);
}

// The new image's pixels are uninitialised, so the base image has to be painted first and cover
// them; the marks then go over it.
inline QImage annotated(const QImage& image, const QList<Annotation>& marks) {
    AnnotationRenderer renderer(image);
    QImage out(image.size(), QImage::Format_RGB32);
    QPainter painter(&out);
    renderer.drawBaseImage(painter);
    renderer.draw(marks, painter);
    return out;
}

inline QImage resized(const QImage& image, double factor) {
    return image.scaled(QSize(int(image.width() * factor), int(image.height() * factor)),
                        Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// Every scene; on a 1920 x 1080 screen of the private session.
inline std::vector<Scene> make() {
    std::vector<Scene> scenes;
    ScreenScenes::Desktop desktop(QStringLiteral("#3a4a5c"));

    const struct {
        const char* name;
        Rules rules;
        int rowHeight;
        int fontPx;
    } tables[] = {{"table-hairline-24", Rules::hairline, 24, 15},
                  {"table-hairline-30", Rules::hairline, 30, 16},
                  {"table-hairline-45", Rules::hairline, 45, 16},
                  {"table-solid-30", Rules::solid, 30, 16},
                  {"table-solid-40", Rules::solid, 40, 18}};
    for (const auto& t : tables) {
        TkWindow window(QStringLiteral("成绩"), tableScript(scoreTable(), t.rules, t.rowHeight, t.fontPx));
        scenes.push_back({QString::fromLatin1(t.name), grab(window.client()), rowsAsLines(scoreTable())});
    }
    {
        TkWindow window(QStringLiteral("表格"), tableScript(sheet(), Rules::spreadsheet, 24, 13));
        scenes.push_back({QStringLiteral("spreadsheet-grid"), grab(window.client()), rowsAsLines(sheet())});
    }

    // Kept outside the block, because the annotated and enlarged scenes are made from this capture
    // after the window has closed.
    QImage form;
    QRect dateField;
    QRect client;
    {
        TkWindow window(QStringLiteral("员工信息"), formScript(),
                        {QStringLiteral(".f.e7"), QStringLiteral(".f.e2")});
        client = window.client();
        // From screen to picture coordinates: with the client area at (160, 120), a field at (560,
        // 300) moves to (400, 180).
        dateField = window.place(QStringLiteral(".f.e7")).translated(-client.topLeft());
        form = grab(client);
        scenes.push_back({QStringLiteral("form-two-column"), form, formTruth()});
    }
    {
        // As the editor draws them: a rectangle round the date that touches its digits, a badge
        // just under it, a white note and a red one on their dark backing.
        const QRect text = dateField.adjusted(3, 4, -60, -4);
        // The notes are placed from the bottom edge: the last 110 px are the empty .gap frame, so
        // height - 92 lies 18 px into it and height - 44 lies 66 px into it.
        const QList<Annotation> marks = {
            mark(Annotation::Rectangle{}, text.topLeft() - QPoint(0, 1), text.bottomRight() + QPoint(0, 3), 0,
                 3, 18),
            mark(Annotation::Number{1}, QPointF(text.left() + 46, text.bottom() + 14), {}, 0, 3, 14),
            mark(Annotation::Text{QStringLiteral("已核对，无误")}, QPointF(24, form.height() - 92), {}, 5, 3,
                 18),
            mark(Annotation::Text{QStringLiteral("请补充紧急联系人")}, QPointF(24, form.height() - 44), {}, 0,
                 3, 18)};
        // The expected lines are those of the form followed by the two notes; the badge's number
        // is not among them.
        scenes.push_back(
            {QStringLiteral("form-annotated"), annotated(form, marks),
             formTruth() + QStringList{QStringLiteral("已核对，无误"), QStringLiteral("请补充紧急联系人")}});
        scenes.push_back({QStringLiteral("form-150"), resized(form, 1.5), formTruth()});
        scenes.push_back({QStringLiteral("form-200"), resized(form, 2.0), formTruth()});
    }
    {
        const QStringList items = {
            QStringLiteral("回国机票 2024-04-09"), QStringLiteral("田园风光摄影集"),
            QStringLiteral("国图借阅记录"),        QStringLiteral("Quarterly report.pdf"),
            QStringLiteral("发票 No. 2,516,582"),  QStringLiteral("会议纪要（第 3 次）")};
        QString tcl =
            QStringLiteral("listbox .l -font body15 -relief solid -bd 1 -highlightthickness 0 -width 26 "
                           "-height %1 -fg #111111 -selectbackground #2f6fd0 -selectforeground white "
                           "-activestyle none\npack .l -padx 12 -pady 12\n")
                .arg(items.size());
        for (const QString& item : items)
            tcl += QStringLiteral(".l insert end %1\n").arg(word(item));
        // Indices start at 0, so this selects "Quarterly report.pdf", the one item shown in white
        // on blue.
        tcl += QStringLiteral(".l selection set 3\n");
        TkWindow window(QStringLiteral("列表"), tcl, {QStringLiteral(".l")});
        // A selection from inside the box's border, as a user drags it.
        scenes.push_back({QStringLiteral("list-box"),
                          grab(window.place(QStringLiteral(".l")).adjusted(1, 1, -1, -1)), items});
    }
    {
        // The bar is a canvas inside the client area, packed first and so on top. The two buttons
        // stand side by side and are expected as one line.
        QString tcl = titleBarScript(QStringLiteral("确认删除"), 520);
        tcl += QStringLiteral(
            "label .m -text {确定要删除选中的 3 个文件吗？此操作无法撤销。} -font body15 -bg white\n"
            "pack .m -padx 20 -pady 18 -anchor w\n"
            "frame .b -bg white\npack .b -anchor e -padx 20 -pady {0 16}\n"
            "button .b.ok -text 删除 -font body15\nbutton .b.no -text 取消 -font body15\n"
            "pack .b.ok .b.no -side left -padx 6\n");
        TkWindow window(QStringLiteral("dialog"), tcl);
        scenes.push_back(
            {QStringLiteral("title-bar-dialog"),
             grab(window.client()),
             {QStringLiteral("确认删除"), QStringLiteral("确定要删除选中的 3 个文件吗？此操作无法撤销。"),
              QStringLiteral("删除 取消")}});
    }
    {
        QString tcl = titleBarScript(QStringLiteral("文件属性 - report.pdf"), 480);
        tcl += QStringLiteral("label .m -text {大小：2,516,582 字节} -font body13 -bg white\n"
                              "pack .m -padx 16 -pady 10 -anchor w\n");
        TkWindow window(QStringLiteral("props"), tcl);
        scenes.push_back({QStringLiteral("title-bar-properties"),
                          grab(window.client()),
                          {QStringLiteral("文件属性 - report.pdf"), QStringLiteral("大小：2,516,582 字节")}});
    }
    {
        const QStringList lines = {QStringLiteral("年度报告 2026"), QStringLiteral("Quarterly Summary"),
                                   QStringLiteral("第一季度收入增长 12%"),
                                   QStringLiteral("销售概况与区域对比"),
                                   QStringLiteral("Revenue grew in every region")};
        // Sizes fall from 64 to 36 px in bold, then 30 px regular. The five texts are filled in
        // one pass, so a % in them, as in "12%", is left alone.
        const QString tcl =
            QStringLiteral("label .h1 -text %1 -font bold64 -bg white\n"
                           "label .h2 -text %2 -font bold52 -bg white\n"
                           "label .h3 -text %3 -font bold44 -bg white\n"
                           "label .h4 -text %4 -font bold36 -bg white\n"
                           "label .p -text %5 -font body30 -bg white\n"
                           "pack .h1 .h2 .h3 .h4 .p -anchor w -padx 24 -pady 4\n")
                .arg(word(lines[0]), word(lines[1]), word(lines[2]), word(lines[3]), word(lines[4]));
        TkWindow window(QStringLiteral("标题"), tcl);
        scenes.push_back({QStringLiteral("headings-36-64"), grab(window.client()), lines});
    }
    {
        const QStringList lines = {QStringLiteral("Total: 2,516,582 bytes"),
                                   QStringLiteral("Free 1,048,576 KB of 8,388,608"),
                                   QStringLiteral("Build 4.12.7 (2026-03-18)")};
        QString tcl;
        for (int i = 0; i < lines.size(); ++i)
            tcl +=
                QStringLiteral(
                    "label .t%1 -text %2 -font latin8 -bg white -fg #202020\npack .t%1 -anchor w -padx 10\n")
                    .arg(i)
                    .arg(word(lines[i]));
        TkWindow window(QStringLiteral("small"), tcl);
        scenes.push_back({QStringLiteral("text-8px"), grab(window.client()), lines});
    }
    {
        // A terminal capture at 150 %.
        const auto window =
            desktop.terminal(QStringLiteral("notes"), QStringLiteral("60x8+200+150"), QStringLiteral("white"),
                             QStringLiteral("black"), ScreenScenes::notes());
        // The picture is the enlarged client area of the terminal, while the expected lines are
        // the very text it was given.
        scenes.push_back(
            {QStringLiteral("terminal-150"), resized(grab(window.client), 1.5), ScreenScenes::notes()});
    }
    return scenes;
}

} // namespace FormScenes
