// A small clipboard owner for the X tests: offers the formats it is told to on standard input
// and logs on standard output every format another client asks it for, every key that reaches
// its text field and the field's text.
//
// Commands, one per line (fields separated by tabs):
//   offer FORMAT=TEXT | FORMAT=@FILE | FORMAT=  …   offer these formats (empty data allowed)
//   image FILE                                       offer a picture the way Qt applications do
//   burst COUNT MS PREFIX                            COUNT text copies MS apart: PREFIX0, PREFIX1, …
//   stall MS                                         the next data request blocks for MS
//   clear                                            clear the field
// Output lines: "window ID", "offered", "requested FORMAT", "key KEY MODIFIERS", "text TEXT",
// "burst done".
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <unistd.h>

namespace {

int stallMs = 0;

void say(const QString& line) {
    std::fprintf(stdout, "%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

class LoggingMimeData : public QMimeData {
protected:
    QVariant retrieveData(const QString& format, QMetaType type) const override {
        say(QStringLiteral("requested ") + format);
        if (stallMs > 0) {
            const int ms = stallMs;
            stallMs = 0;
            QThread::msleep(ms);
        }
        return QMimeData::retrieveData(format, type);
    }
};

class KeyLogger : public QObject {
protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            say(QStringLiteral("key %1 %2").arg(key->key(), 0, 16).arg(int(key->modifiers()), 0, 16));
        }
        return QObject::eventFilter(watched, event);
    }
};

void offer(const QStringList& offers) {
    auto* mime = new LoggingMimeData;
    for (const QString& item : offers) {
        const qsizetype eq = item.indexOf(u'=');
        if (eq <= 0)
            continue;
        const QString format = item.left(eq);
        const QString value = item.mid(eq + 1);
        QByteArray data = value.toUtf8();
        if (value.startsWith(u'@')) {
            QFile file(value.mid(1));
            data = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        }
        mime->setData(format, data);
    }
    QGuiApplication::clipboard()->setMimeData(mime, QClipboard::Clipboard);
    say(QStringLiteral("offered"));
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("ClipboardProbe"));
    QWidget window;
    window.setWindowTitle(QStringLiteral("ClipboardProbe"));
    auto* layout = new QVBoxLayout(&window);
    auto* field = new QLineEdit;
    layout->addWidget(field);
    KeyLogger logger;
    field->installEventFilter(&logger);
    QObject::connect(field, &QLineEdit::textChanged,
                     [](const QString& text) { say(QStringLiteral("text ") + text); });
    window.resize(400, 80);
    window.show();
    field->setFocus();
    say(QStringLiteral("window %1").arg(window.winId()));

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            QCoreApplication::quit();
            return;
        }
        pending.append(buffer, n);
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QStringList parts = QString::fromUtf8(pending.left(end)).split(u'\t');
            pending.remove(0, end + 1);
            const QString command = parts.value(0);
            if (command == QLatin1String("offer")) {
                offer(parts.mid(1));
            } else if (command == QLatin1String("image")) {
                auto* mime = new LoggingMimeData;
                mime->setImageData(QImage(parts.value(1)));
                QGuiApplication::clipboard()->setMimeData(mime, QClipboard::Clipboard);
                say(QStringLiteral("offered"));
            } else if (command == QLatin1String("burst")) {
                const int count = parts.value(1).toInt();
                const int ms = parts.value(2).toInt();
                const QString prefix = parts.value(3);
                for (int i = 0; i < count; ++i) {
                    QTimer::singleShot(i * ms, [=] {
                        offer({QStringLiteral("text/plain=") + prefix + QString::number(i)});
                        if (i == count - 1)
                            say(QStringLiteral("burst done"));
                    });
                }
            } else if (command == QLatin1String("stall")) {
                stallMs = parts.value(1).toInt();
            } else if (command == QLatin1String("clear")) {
                field->clear();
            }
        }
    });
    return app.exec();
}
