#include "App/StoreOpening.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <atomic>

namespace {

// The small window that says the history is being looked at; plain text only.
class OpeningWindow : public QWidget {
public:
    OpeningWindow()
        : QWidget(nullptr,
                  Qt::Window | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
        m_label = new QLabel(this);
        m_label->setTextFormat(Qt::PlainText);
        m_label->setWordWrap(true);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(20, 16, 20, 16);
        layout->addWidget(m_label);
        setFixedWidth(380);
    }

    void say(const QString& title, const QString& text) {
        setWindowTitle(title);
        m_label->setText(text);
        adjustSize();
        if (!isVisible()) {
            if (const QScreen* screen = QGuiApplication::primaryScreen()) {
                const QRect area = screen->availableGeometry();
                move(area.center() - QPoint(width() / 2, height() / 2));
            }
            show();
        }
        raise();
    }

private:
    QLabel* m_label = nullptr;
};

} // namespace

QString StoreOpening::checkingTitle() {
    return QStringLiteral("Larkspan 正在检查历史记录");
}

QString StoreOpening::recoveringTitle() {
    return QStringLiteral("Larkspan 正在恢复历史记录");
}

StoreResult<std::unique_ptr<ClipStore>> StoreOpening::open(const std::optional<QString>& root) {
    QEventLoop loop;
    std::unique_ptr<OpeningWindow> window;
    std::atomic<bool> recovering = false;
    bool quitAsked = false;
    const auto show = [&] {
        if (!window)
            window = std::make_unique<OpeningWindow>();
        if (recovering)
            window->say(recoveringTitle(),
                        QStringLiteral("正在恢复历史记录…\n上次的历史数据库未通过检查，Larkspan "
                                       "正把能读出的记录转入新的历史。历史较多时需要一些时间，"
                                       "完成前不会记录新的剪贴板内容。"));
        else
            window->say(checkingTitle(), QStringLiteral("正在检查历史记录…"));
    };
    QTimer quiet;
    quiet.setSingleShot(true);
    quiet.setInterval(quietMs);
    QObject::connect(&quiet, &QTimer::timeout, &loop, show);

    ClipStore::Opening opening;
    opening.run = [&](const std::function<void()>& work) {
        std::unique_ptr<QThread> thread(QThread::create(work));
        QObject::connect(thread.get(), &QThread::finished, &loop, &QEventLoop::quit);
        quiet.start();
        thread->start();
        // Input and painting go on; nothing the launch has yet to make can be reached from here.
        loop.exec();
        // A quit (SIGTERM, the session ending) ends every running loop, this one included, and
        // would be forgotten once the application's own loop starts: it is asked again there.
        // The work is finished first: a recovery is never left half done on purpose.
        if (!thread->isFinished())
            quitAsked = true;
        thread->wait();
        quiet.stop();
    };
    opening.recovering = [&] {
        recovering = true;
        QMetaObject::invokeMethod(&loop, show, Qt::QueuedConnection);
    };
    auto store = ClipStore::open(root, {}, opening);
    window.reset();
    if (quitAsked)
        QTimer::singleShot(0, QCoreApplication::instance(), [] { QCoreApplication::exit(0); });
    return store;
}
