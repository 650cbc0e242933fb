#include "Shared/UpdateInstaller.h"

#include "Platform/Bundle.h"
#include "Platform/DiskImage.h"
#include "Platform/Log.h"
#include "Platform/TlsTrust.h"
#include "Platform/WindowSystem.h"
#include "Shared/ByteCountText.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QGuiApplication>
#include <QLabel>
#include <QCloseEvent>
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSaveFile>
#include <QScreen>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QUuid>
#include <QVBoxLayout>
#include <QtConcurrent>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

QString newUUID() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

std::optional<UpdateFailure> makePrivateFolder(const QString& path) {
    if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0)
        return UpdateFailure(PlatformError{QString::fromLocal8Bit(std::strerror(errno)) + QStringLiteral("：") + path});
    return std::nullopt;
}

// The panel's background moves it, as it has no title-bar controls of its own.
class ProgressPanel : public QWidget {
public:
    ProgressPanel() {
        setWindowFlags(Qt::Tool | Qt::WindowTitleHint | Qt::CustomizeWindowHint | Qt::WindowStaysOnTopHint);
        setFixedSize(380, 116);
    }

protected:
    void mousePressEvent(QMouseEvent* event) override { m_grab = event->globalPosition().toPoint() - pos(); }
    void mouseMoveEvent(QMouseEvent* event) override {
        if (event->buttons() & Qt::LeftButton)
            move(event->globalPosition().toPoint() - m_grab);
    }
    // The window manager gives the panel a close box all the same: it answers as "取消" does,
    // and is refused while nothing can be cancelled.
    void closeEvent(QCloseEvent* event) override {
        if (onClose && !onClose())
            event->ignore();
    }

public:
    std::function<bool()> onClose;

private:
    QPoint m_grab;
};

qint64 treeSize(const QString& folder) {
    qint64 total = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (!it.fileInfo().isSymLink())
            total += it.fileInfo().size();
    }
    return total;
}

std::optional<QString> hashFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Streams the file: memory stays bounded whatever its size.
    if (!hash.addData(&file))
        return std::nullopt;
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace

UpdateInstaller::Environment UpdateInstaller::Environment::system() {
    return {QDir::tempPath(),
            Bundle::rootPath(),
            QDir::homePath() + QStringLiteral("/Applications"),
            QCoreApplication::applicationPid(),
            [] { QCoreApplication::exit(0); },
            failureMarkerPath()};
}

QString UpdateInstaller::failureMarkerPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1Char('/') +
           Bundle::identifier() + QStringLiteral(".update-failed");
}

UpdateInstaller::UpdateInstaller(const UpdateManifest& manifest, const QUrl& downloadURL, Environment environment)
    : m_manifest(manifest), m_downloadURL(downloadURL), m_environment(std::move(environment)) {}

UpdateInstaller::~UpdateInstaller() {
    if (m_task)
        m_task->abort();
}

QWidget* UpdateInstaller::panel() const { return m_panel.get(); }

void UpdateInstaller::start() {
    // A quit in the middle discards the download, as it does any work in hand.
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, [this] {
        if (!m_isFinished && m_download) {
            m_download->close();
            m_download->remove();
        }
    });
    showPanel();
    m_download = std::make_unique<QFile>(QDir(m_environment.tempFolder).filePath(QStringLiteral("Larkspan-") + newUUID()
                                                                                 + QStringLiteral(".dmg")));
    if (!m_download->open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        finish({Outcome::Kind::failed, QStringLiteral("下载的文件保存失败：") + m_download->errorString()});
        return;
    }
    TlsTrust::prepare(this, [this](const QList<QSslCertificate>& authorities) {
        // Cancelled while the authorities were read.
        if (!m_isFinished)
            download(authorities);
    });
}

void UpdateInstaller::download(const QList<QSslCertificate>& authorities) {
    m_network = std::make_unique<QNetworkAccessManager>();
    QNetworkRequest request(m_downloadURL);
    request.setTransferTimeout(m_environment.transferTimeoutMs);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    TlsTrust::apply(request, authorities);
    // Never to a less safe address (https to http): Qt refuses such a redirect with an error.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply* reply = m_network->get(request);
    // Bounded buffering: the download goes to the file as it arrives.
    reply->setReadBufferSize(1 << 20);
    m_task = reply;
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] {
        // A length beyond the bounds is refused before a byte is stored.
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (!m_isFinished && length.isValid())
            if (const auto refusal = downloadLimitReached(length.toLongLong()))
                finish({Outcome::Kind::failed, *refusal});
    });
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] {
        if (m_isFinished)
            return;
        const QByteArray chunk = reply->readAll();
        if (const auto refusal = downloadLimitReached(m_received + chunk.size())) {
            finish({Outcome::Kind::failed, *refusal});
            return;
        }
        if (m_download->write(chunk) != chunk.size()) {
            finish(
                {Outcome::Kind::failed, QStringLiteral("下载的文件保存失败：") + m_download->errorString()});
            return;
        }
        m_received += chunk.size();
        // Without a length from the server the bar stays where it is.
        const qint64 expected = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        if (expected >= 1)
            updateProgress(static_cast<double>(m_received) / static_cast<double>(expected));
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        reply->deleteLater();
        if (m_isFinished)
            return;
        // As with any download, an HTTP error page is saved like the image: it fails the checksum.
        // A transfer that broke, stalled or was sent elsewhere says so instead.
        const QNetworkReply::NetworkError error = reply->error();
        if (error == QNetworkReply::InsecureRedirectError) {
            finish({Outcome::Kind::failed,
                    QStringLiteral("下载地址被转到了不加密的 http 地址，已拒绝：") + reply->errorString()});
            return;
        }
        const bool answered = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
        const bool transportError =
            error != QNetworkReply::NoError && error < QNetworkReply::ProxyConnectionRefusedError;
        if ((error != QNetworkReply::NoError && !answered) || transportError) {
            // Qt ends a transfer that went silent for the time-out as if it had been cancelled.
            if (error == QNetworkReply::OperationCanceledError || error == QNetworkReply::TimeoutError)
                finish({Outcome::Kind::failed, QStringLiteral("下载超时：%1 秒没有收到数据")
                                                   .arg(m_environment.transferTimeoutMs / 1000)});
            else
                finish({Outcome::Kind::failed, QStringLiteral("下载更新失败：") + reply->errorString()});
            return;
        }
        const QByteArray rest = reply->readAll();
        if (const auto refusal = downloadLimitReached(m_received + rest.size())) {
            finish({Outcome::Kind::failed, *refusal});
            return;
        }
        m_received += rest.size();
        if (m_download->write(rest) != rest.size() || !m_download->flush()) {
            finish({Outcome::Kind::failed, QStringLiteral("下载的文件保存失败：") + m_download->errorString()});
            return;
        }
        m_download->close();
        didDownload(m_download->fileName());
    });
}

std::optional<QString> UpdateInstaller::downloadLimitReached(qint64 received) const {
    if (m_manifest.size && *m_manifest.size > 0 && received > *m_manifest.size)
        return QStringLiteral("下载的安装包比清单写明的 ") + byteCountText(*m_manifest.size) +
               QStringLiteral(" 大，已停止");
    if (received > m_environment.downloadCeiling)
        return QStringLiteral("下载的安装包超过了 ") + byteCountText(m_environment.downloadCeiling) +
               QStringLiteral(" 的上限，已停止");
    // What is left on the disk of the temporary folder, less a margin for everyone else.
    const QStorageInfo disk(m_environment.tempFolder);
    if (disk.isValid() && disk.bytesAvailable() >= 0 &&
        received - m_received > disk.bytesAvailable() - (qint64(64) << 20))
        return QStringLiteral("磁盘空间不足，下载已停止");
    return std::nullopt;
}

void UpdateInstaller::showPanel() {
    auto panel = std::make_unique<ProgressPanel>();
    panel->setWindowTitle(QStringLiteral("正在更新 Larkspan"));
    auto* label = new QLabel(QStringLiteral("正在下载 ") + m_manifest.version + QStringLiteral("…"), panel.get());
    // The version is the manifest's text.
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPointSizeF(12.5);
    label->setFont(font);
    auto* bar = new QProgressBar(panel.get());
    bar->setRange(0, 1000);
    bar->setValue(0);
    bar->setTextVisible(false);
    auto* cancel = new QPushButton(QStringLiteral("取消"), panel.get());
    connect(cancel, &QPushButton::clicked, this, &UpdateInstaller::cancelTapped);
    panel->onClose = [this] {
        if (m_isFinished)
            return true;
        if (m_cancelButton && !m_cancelButton->isEnabled())
            return false;
        cancelTapped();
        return true;
    };
    auto* layout = new QVBoxLayout(panel.get());
    layout->setContentsMargins(20, 20, 20, 14);
    layout->setSpacing(12);
    layout->addWidget(label);
    layout->addWidget(bar);
    layout->addSpacing(2);
    layout->addWidget(cancel, 0, Qt::AlignRight);
    m_statusLabel = label;
    m_progressBar = bar;
    m_cancelButton = cancel;
    if (QScreen* screen = QGuiApplication::primaryScreen())
        panel->move(screen->availableGeometry().center() - QPoint(panel->width() / 2, panel->height() / 2));
    m_panel = std::move(panel);
    m_panel->show();
    raisePanel();
}

void UpdateInstaller::raisePanel() {
    if (!m_panel)
        return;
    m_panel->raise();
    m_panel->activateWindow();
}

void UpdateInstaller::updateProgress(double fraction) {
    if (m_isFinished || !m_progressBar)
        return;
    const double clamped = std::clamp(fraction, 0.0, 1.0);
    m_progressBar->setValue(static_cast<int>(clamped * 1000));
    if (m_manifest.size && *m_manifest.size > 0) {
        // The bytes stored so far: never more than the size, which stops the download.
        const qint64 done = std::min(m_received, *m_manifest.size);
        m_statusLabel->setText(QStringLiteral("正在下载 ") + m_manifest.version + QStringLiteral("… ")
                               + byteCountText(done) + QStringLiteral(" / ") + byteCountText(*m_manifest.size));
    }
}

void UpdateInstaller::enterInstallPhase(const QString& text) {
    if (m_statusLabel)
        m_statusLabel->setText(text);
    if (m_progressBar)
        m_progressBar->setRange(0, 0);
    if (m_cancelButton)
        m_cancelButton->setEnabled(false);
}

void UpdateInstaller::didDownload(const QString& path) {
    if (m_isFinished)
        return;
    const QString expected = m_manifest.sha256.value_or(QString()).toLower();
    const auto mismatch = [this, path] {
        QFile::remove(path);
        finish({Outcome::Kind::failed, UpdateError::of(UpdateError::Case::checksumMismatch).errorDescription()});
    };
    if (expected.isEmpty()) {
        mismatch();
        return;
    }
    auto* watcher = new QFutureWatcher<std::optional<QString>>(this);
    connect(watcher, &QFutureWatcher<std::optional<QString>>::finished, this, [this, watcher, path, expected, mismatch] {
        watcher->deleteLater();
        if (m_isFinished)
            return;
        const std::optional<QString> digest = watcher->result();
        if (!digest) {
            finish({Outcome::Kind::failed, QStringLiteral("读不出下载的安装包")});
            return;
        }
        if (*digest != expected) {
            mismatch();
            return;
        }
        install(path);
    });
    // The shared pool, not a WorkQueue: neither a checksum nor a copy can be cut short, and a
    // quit in the middle of either must not wait for it.
    watcher->setFuture(QtConcurrent::run(hashFile, path));
}

void UpdateInstaller::install(const QString& path) {
    enterInstallPhase(QStringLiteral("正在安装…"));
    const Environment environment = m_environment;
    auto* watcher = new QFutureWatcher<std::optional<UpdateFailure>>(this);
    connect(watcher, &QFutureWatcher<std::optional<UpdateFailure>>::finished, this, [this, watcher] {
        watcher->deleteLater();
        const std::optional<UpdateFailure> failure = watcher->result();
        if (failure) {
            finish({Outcome::Kind::failed, failureDescription(*failure)});
            return;
        }
        const auto terminate = m_environment.terminate;
        finish({Outcome::Kind::installed, {}});
        if (terminate)
            terminate();
    });
    // The shared pool, as the checksum: the copy cannot be cut short.
    watcher->setFuture(QtConcurrent::run([path, environment]() -> std::optional<UpdateFailure> {
        auto staged = stageApp(path, environment.tempFolder);
        QFile::remove(path);
        if (const auto* failure = std::get_if<UpdateFailure>(&staged))
            return *failure;
        const QString target = installTarget(environment.runningBundle, environment.applicationsFolder);
        const Replacement replacement{environment.pid,
                                      ProcessInfo::startTime(environment.pid),
                                      std::get<QString>(staged),
                                      target,
                                      environment.runningBundle + QStringLiteral("/bin/larkspan"),
                                      environment.failureMarker,
                                      newUUID(),
                                      environment.launchDeadline,
                                      environment.settle};
        auto failure = checkTarget(target);
        if (!failure)
            failure = launchReplaceScript(replacement, environment.tempFolder);
        // The staging folder is this run's own: nothing will come for it now.
        if (failure)
            QDir(QFileInfo(replacement.staged).absolutePath()).removeRecursively();
        return failure;
    }));
}

void UpdateInstaller::cancelTapped() {
    // Finishing first disconnects the download, so its abort reads as nothing but a cancel.
    finish({Outcome::Kind::cancelled, {}});
}

void UpdateInstaller::finish(const Outcome& outcome) {
    if (m_isFinished)
        return;
    m_isFinished = true;
    if (m_task) {
        m_task->disconnect(this);
        m_task->abort();
    }
    if (m_download && outcome.kind != Outcome::Kind::installed) {
        // A partial or refused download is of no use to anyone.
        m_download->close();
        m_download->remove();
    }
    if (m_panel)
        m_panel->hide();
    if (onFinish)
        onFinish(outcome);
}

std::variant<QString, UpdateFailure> UpdateInstaller::stageApp(const QString& imagePath, const QString& tempFolder) {
    const QString mount = QDir(tempFolder).filePath(QStringLiteral("LarkspanMount-") + newUUID());
    if (auto failure = makePrivateFolder(mount))
        return *failure;
    if (const auto refusal = DiskImage::attach(imagePath, mount)) {
        // The user sees the Part's one text; the reason goes to the log.
        Log::line(u"[Larkspan] 磁盘映像被拒绝：%@", {*refusal});
        DiskImage::detach(mount);
        return UpdateFailure(UpdateError::of(UpdateError::Case::mountFailed));
    }
    struct Detach {
        QString folder;
        ~Detach() { DiskImage::detach(folder); }
    } detach{mount};

    // The first bundle in listing order.
    const QFileInfoList items = QDir(mount).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Unsorted);
    const auto app = std::find_if(items.begin(), items.end(), [](const QFileInfo& item) { return item.suffix() == QLatin1String("app"); });
    std::optional<QString> fault;
    if (app == items.end())
        fault = QStringLiteral("归档里没有 .app 文件夹");
    else if (app->isSymLink() || !app->isDir())
        fault = app->fileName() + QStringLiteral(" 不是文件夹");
    else if (const auto inside = bundleFault(app->absoluteFilePath()))
        fault = app->fileName() + QStringLiteral("：") + *inside;
    if (fault) {
        // As with the archive, the user sees the Part's one text and the log the reason.
        Log::line(u"[Larkspan] 安装包被拒绝：%@", {*fault});
        return UpdateFailure(UpdateError::of(UpdateError::Case::noAppInImage));
    }

    const QString staging = QDir(tempFolder).filePath(QStringLiteral("LarkspanUpdate-") + newUUID());
    if (auto failure = makePrivateFolder(staging))
        return *failure;
    const QString destination = staging + QLatin1Char('/') + app->fileName();
    // Room for the copy, and for the copy of the copy into the applications folder.
    const qint64 size = treeSize(app->absoluteFilePath());
    const QStorageInfo disk(staging);
    if (disk.isValid() && disk.bytesAvailable() >= 0 && size > disk.bytesAvailable()) {
        QDir(staging).removeRecursively();
        return UpdateFailure(UpdateError::installFailed(QStringLiteral("解包失败，磁盘可能没有空间")));
    }
    QProcess copy;
    copy.setStandardOutputFile(QProcess::nullDevice());
    copy.setStandardErrorFile(QProcess::nullDevice());
    copy.start(QStringLiteral("/bin/cp"), {QStringLiteral("-a"), QStringLiteral("--"), app->absoluteFilePath(), destination});
    if (!copy.waitForStarted(-1)) {
        QDir(staging).removeRecursively();
        return UpdateFailure(PlatformError{copy.errorString()});
    }
    copy.waitForFinished(-1);
    if (copy.exitStatus() != QProcess::NormalExit || copy.exitCode() != 0) {
        QDir(staging).removeRecursively();
        return UpdateFailure(UpdateError::installFailed(QStringLiteral("解包失败，磁盘可能没有空间")));
    }
    return destination;
}

std::optional<QString> UpdateInstaller::bundleFault(const QString& bundle) {
    // A link leading out of the bundle would leave the installed one pointing at nothing.
    if (!DiskImage::linksStayInside(bundle))
        return QStringLiteral("有链接指向包外");
    const QFileInfo executable(bundle + QStringLiteral("/bin/larkspan"));
    if (executable.isSymLink() || !executable.isFile())
        return QStringLiteral("没有 bin/larkspan 文件");
    if (!executable.isExecutable())
        return QStringLiteral("bin/larkspan 不可执行");
    if (!QFileInfo(bundle + QStringLiteral("/share/larkspan/Info.ini")).isFile())
        return QStringLiteral("没有 share/larkspan/Info.ini");
    return std::nullopt;
}

bool UpdateInstaller::isCompleteBundle(const QString& bundle) {
    return !bundleFault(bundle);
}

QString UpdateInstaller::installTarget(const QString& runningBundle, const QString& applicationsFolder) {
    const QString bundle = QDir::cleanPath(runningBundle);
    const QString folder = QDir::cleanPath(applicationsFolder);
    const QFileInfo info(bundle);
    if (bundle.startsWith(folder + QLatin1Char('/')) && info.suffix() == QLatin1String("app"))
        return bundle;
    // Only a *.app inside the applications folder is ever replaced.
    const QString name = info.suffix() == QLatin1String("app") ? info.fileName() : QStringLiteral("Larkspan.app");
    return folder + QLatin1Char('/') + name;
}

QString UpdateInstaller::shellQuote(const QString& path) {
    QString quoted = path;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString UpdateInstaller::replaceScript(const Replacement& r) {
    const QString t = shellQuote(r.target);
    const QString folder = QFileInfo(r.target).absolutePath() + QLatin1Char('/');
    const QString name = QFileInfo(r.target).fileName();
    // This run's own side names: nothing of the same name that was there before is touched.
    const QString fresh = shellQuote(folder + QLatin1Char('.') + name + QStringLiteral(".new-") + r.runId);
    const QString old = shellQuote(folder + QLatin1Char('.') + name + QStringLiteral(".old-") + r.runId);
    const QString staging = shellQuote(QFileInfo(r.staged).absolutePath());
    const QString marker = shellQuote(r.failureMarker);
    // The old process is known by its pid and its start time: a reused pid is another process.
    const QString alive =
        r.startTime ? QStringLiteral(
                          "alive() { s=$(/bin/cat /proc/%1/stat 2>/dev/null) || return 1; s=${s##*\") \"}; "
                          "set -- $s; [ \"$1\" != Z ] && [ \"${20}\" = %2 ]; }")
                          .arg(r.pid)
                          .arg(*r.startTime)
                    : QStringLiteral("alive() { /bin/kill -0 %1 2>/dev/null; }").arg(r.pid);
    const QString report = shellQuote(QFileInfo(r.staged).absolutePath() + QStringLiteral("/launched"));
    const QString reportWait = QString::number(std::max<qint64>(1, r.launchDeadline.count() * 5));
    const QString settleWait = QString::number(std::max<qint64>(1, r.settle.count() * 5));
    // The installed bundle is set aside, never removed, until the new one has reported that its
    // launch completed and has kept running a while: a failed copy (a full disk), a new one that
    // cannot start, hangs or soon dies leaves the old Larkspan, started again, and a note of what
    // happened for its launch. The note also travels in its environment: on a full disk the
    // file cannot be written.
    const QStringList lines{
        QStringLiteral("#!/bin/sh"),
        QStringLiteral("# 等旧进程退出，最多 30 秒"),
        alive,
        // A child that ended is a zombie until it is waited for: not running.
        QStringLiteral("running() { s=$(/bin/cat /proc/$1/stat 2>/dev/null) || return 1; s=${s##*\") \"}; "
                       "set -- $s; [ \"$1\" != Z ]; }"),
        QStringLiteral("fail() {"),
        QStringLiteral("    /bin/rm -rf ") + fresh + QLatin1Char(' ') + staging,
        QStringLiteral("    printf '%s\\n' \"$1\" > ") + marker + QStringLiteral(" 2>/dev/null"),
        QStringLiteral("    /bin/rm -f \"$0\""),
        QStringLiteral("    if [ -n \"$2\" ]; then"),
        QStringLiteral("        export ") + QLatin1String(launchNoteVariable) + QStringLiteral("=\"$1\""),
        QStringLiteral("        exec ") + shellQuote(r.runningExecutable) +
            QStringLiteral(" </dev/null >/dev/null 2>&1"),
        QStringLiteral("    fi"),
        QStringLiteral("    exit 1"),
        QStringLiteral("}"),
        QStringLiteral("i=0"),
        QStringLiteral("while alive; do"),
        QStringLiteral("    [ \"$i\" -ge 150 ] && break"),
        QStringLiteral("    /bin/sleep 0.2"),
        QStringLiteral("    i=$((i+1))"),
        QStringLiteral("done"),
        QStringLiteral("alive && fail '旧版本在 30 秒内没有退出，没有替换。'"),
        QStringLiteral("/bin/cp -a ") + shellQuote(r.staged) + QLatin1Char(' ') + fresh +
            QStringLiteral(" || fail '复制新版本失败，磁盘可能没有空间。旧版本保持不变。' restart"),
        QStringLiteral("if [ -e ") + t + QStringLiteral(" ] || [ -L ") + t + QStringLiteral(" ]; then"),
        QStringLiteral("    /bin/mv -T ") + t + QLatin1Char(' ') + old +
            QStringLiteral(" || fail '无法移开旧版本，没有替换。' restart"),
        QStringLiteral("fi"),
        QStringLiteral("if ! /bin/mv -T ") + fresh + QLatin1Char(' ') + t + QStringLiteral("; then"),
        QStringLiteral("    [ -e ") + old + QStringLiteral(" ] && /bin/mv -T ") + old + QLatin1Char(' ') + t,
        QStringLiteral("    fail '无法放入新版本，旧版本保持不变。' restart"),
        QStringLiteral("fi"),
        QStringLiteral("# 新版本报告启动完成、又运行一阵之后才删除旧版本"),
        QLatin1String(launchReportVariable) + QLatin1Char('=') + report + QLatin1Char(' ') + t +
            QStringLiteral("/bin/larkspan </dev/null >/dev/null 2>&1 &"),
        QStringLiteral("p=$!"),
        QStringLiteral("j=0"),
        QStringLiteral("while [ ! -s ") + report + QStringLiteral(" ] && running \"$p\" && [ \"$j\" -lt ") +
            reportWait + QStringLiteral(" ]; do /bin/sleep 0.2; j=$((j+1)); done"),
        QStringLiteral("why='新版本无法启动，已恢复旧版本。'"),
        QStringLiteral("if [ -s ") + report + QStringLiteral(" ]; then"),
        QStringLiteral("    j=0"),
        QStringLiteral("    while running \"$p\" && [ \"$j\" -lt ") + settleWait +
            QStringLiteral(" ]; do /bin/sleep 0.2; j=$((j+1)); done"),
        // Still running, or quit as a person quits it (status 0): the new version stays.
        QStringLiteral("    if running \"$p\" || wait \"$p\"; then"),
        QStringLiteral("        /bin/rm -rf ") + old + QLatin1Char(' ') + staging,
        QStringLiteral("        /bin/rm -f \"$0\""),
        QStringLiteral("        exit 0"),
        QStringLiteral("    fi"),
        QStringLiteral("    why='新版本启动后意外退出，已恢复旧版本。'"),
        QStringLiteral("elif running \"$p\"; then"),
        QStringLiteral("    why='新版本启动后没有响应，已恢复旧版本。'"),
        QStringLiteral("    /bin/kill \"$p\" 2>/dev/null"),
        QStringLiteral("    j=0"),
        QStringLiteral("    while running \"$p\" && [ \"$j\" -lt 25 ]; do /bin/sleep 0.2; j=$((j+1)); done"),
        QStringLiteral("    /bin/kill -9 \"$p\" 2>/dev/null"),
        QStringLiteral("    wait \"$p\""),
        QStringLiteral("fi"),
        QStringLiteral("/bin/mv -T ") + t + QLatin1Char(' ') + fresh,
        QStringLiteral("[ -e ") + old + QStringLiteral(" ] && /bin/mv -T ") + old + QLatin1Char(' ') + t,
        QStringLiteral("fail \"$why\" restart"),
    };
    return lines.join(QLatin1Char('\n'));
}

std::optional<UpdateFailure> UpdateInstaller::checkTarget(const QString& target) {
    const QFileInfo info(target);
    if (!info.exists() && !info.isSymLink())
        return std::nullopt;
    if (!info.isSymLink() && info.isDir() && isInstalledBundle(target))
        return std::nullopt;
    return UpdateFailure(
        UpdateError::installFailed(QStringLiteral("无法安装：") + target +
                                   QStringLiteral(" 已被别的文件占用，没有动它。可以到下载页手动下载。")));
}

bool UpdateInstaller::isInstalledBundle(const QString& bundle) {
    const QFileInfo executable(bundle + QStringLiteral("/bin/larkspan"));
    return executable.isFile() && QFileInfo(bundle + QStringLiteral("/share/larkspan/Info.ini")).isFile();
}

std::optional<UpdateFailure> UpdateInstaller::launchReplaceScript(const Replacement& replacement,
                                                                  const QString& tempFolder) {
    const QString parent = QFileInfo(replacement.target).absolutePath();
    QDir().mkpath(parent);
    if (!QFileInfo(parent).isWritable() || ::access(QFile::encodeName(parent).constData(), W_OK) != 0)
        return UpdateFailure(UpdateError::installFailed(QStringLiteral("没有权限写入 ") + parent
                                                        + QStringLiteral("。可以到下载页手动下载，再把 Larkspan 拖进「应用程序」。")));
    const QString scriptPath = QDir(tempFolder).filePath(QStringLiteral("larkspan-update-") + newUUID() + QStringLiteral(".sh"));
    QSaveFile script(scriptPath);
    if (!script.open(QIODevice::WriteOnly))
        return UpdateFailure(PlatformError{script.errorString()});
    script.write(replaceScript(replacement).toUtf8());
    if (!script.commit())
        return UpdateFailure(PlatformError{script.errorString()});
    QProcess shell;
    shell.setProgram(QStringLiteral("/bin/sh"));
    shell.setArguments({scriptPath});
    shell.setStandardInputFile(QProcess::nullDevice());
    shell.setStandardOutputFile(QProcess::nullDevice());
    shell.setStandardErrorFile(QProcess::nullDevice());
    if (!shell.startDetached()) {
        QFile::remove(scriptPath);
        return UpdateFailure(PlatformError{shell.errorString()});
    }
    return std::nullopt;
}

std::optional<QString> UpdateInstaller::takeFailure(const QString& markerPath) {
    QFile marker(markerPath);
    if (!QFileInfo(markerPath).isFile() || QFileInfo(markerPath).isSymLink() ||
        !marker.open(QIODevice::ReadOnly))
        return std::nullopt;
    // A reason is a line; the file is ours but read with a bound all the same.
    const QString reason = QString::fromUtf8(marker.read(4096)).trimmed();
    marker.close();
    marker.remove();
    if (reason.isEmpty())
        return std::nullopt;
    return reason;
}

std::optional<QString> UpdateInstaller::takeLaunchNote() {
    const QByteArray note = qgetenv(launchNoteVariable);
    qunsetenv(launchNoteVariable);
    const QString reason = QString::fromUtf8(note.left(4096)).trimmed();
    if (reason.isEmpty())
        return std::nullopt;
    return reason;
}

void UpdateInstaller::reportLaunched() {
    const QString path = QFile::decodeName(qgetenv(launchReportVariable));
    qunsetenv(launchReportVariable);
    if (path.isEmpty())
        return;
    // Only the file the script waits for, in a staging folder of ours: the variable is no way to
    // have Larkspan write anywhere else.
    static const QRegularExpression staging(QStringLiteral("^LarkspanUpdate-[0-9A-F-]{36}$"));
    const QFileInfo report(path);
    const QString folder = report.absolutePath();
    struct stat st {};
    if (report.fileName() != QLatin1String("launched") ||
        !staging.match(QFileInfo(folder).fileName()).hasMatch() ||
        ::lstat(QFile::encodeName(folder).constData(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::getuid())
        return;
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const char text[] = "launched\n";
    const bool written = ::write(fd, text, sizeof text - 1) == ssize_t(sizeof text - 1);
    ::close(fd);
    if (!written)
        Log::line(u"[Larkspan] 无法报告启动完成：%@", {path});
}

std::optional<QString> UpdateInstaller::recoverSetAside(const QString& target, const QString& runningBundle) {
    const QFileInfo live(target);
    const bool missing = !live.exists() && !live.isSymLink();
    // Broken: a real folder that is no longer a whole bundle, and not the one running now.
    const bool broken = !missing && !live.isSymLink() && live.isDir() &&
                        QDir::cleanPath(runningBundle) != QDir::cleanPath(target) &&
                        !isCompleteBundle(target);
    if (!missing && !broken)
        return std::nullopt;
    const QDir folder(live.absolutePath());
    const QRegularExpression sideName(QStringLiteral("^\\.") + QRegularExpression::escape(live.fileName()) +
                                      QStringLiteral("\\.old-[0-9A-F-]{36}$"));
    QString latest;
    QDateTime latestTime;
    for (const QString& name :
         folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        if (!sideName.match(name).hasMatch())
            continue;
        const QString path = folder.filePath(name);
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != ::getuid() || !isCompleteBundle(path))
            continue;
        // Set aside by the move: the latest change of its entry is the latest install.
        const QDateTime changed = QFileInfo(path).metadataChangeTime();
        if (latest.isEmpty() || changed > latestTime) {
            latest = path;
            latestTime = changed;
        }
    }
    if (latest.isEmpty())
        return std::nullopt;
    QString done;
    if (broken) {
        const QString aside =
            folder.filePath(QLatin1Char('.') + live.fileName() + QStringLiteral(".broken-") + newUUID());
        if (::rename(QFile::encodeName(target).constData(), QFile::encodeName(aside).constData()) != 0)
            return QStringLiteral("无法移开不完整的 ") + target + QStringLiteral("：") +
                   QString::fromLocal8Bit(std::strerror(errno));
        done =
            QStringLiteral("不完整的 ") + target + QStringLiteral(" 已移到 ") + aside + QStringLiteral("；");
    }
    // A folder that appeared in its place meanwhile is replaced only when it is empty.
    if (::rename(QFile::encodeName(latest).constData(), QFile::encodeName(target).constData()) != 0)
        return done + QStringLiteral("无法恢复 ") + latest + QStringLiteral("：") +
               QString::fromLocal8Bit(std::strerror(errno));
    return done + QStringLiteral("已从 ") + latest + QStringLiteral(" 恢复 ") + target;
}

void UpdateInstaller::sweepLeftovers(const QString& tempFolder) {
    static const QRegularExpression names(
        QStringLiteral("^(Larkspan-[0-9A-F-]{36}\\.dmg|LarkspanMount-[0-9A-F-]{36}|LarkspanUpdate-[0-9A-F-]{"
                       "36}|larkspan-update-[0-9A-F-]{36}\\.sh)$"));
    const QDir folder(tempFolder);
    const QString reporting =
        qEnvironmentVariableIsSet(launchReportVariable)
            ? QFileInfo(QFileInfo(QFile::decodeName(qgetenv(launchReportVariable))).absolutePath())
                  .canonicalFilePath()
            : QString();
    for (const QString& name :
         folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        if (!names.match(name).hasMatch())
            continue;
        const QString path = folder.filePath(name);
        if (!reporting.isEmpty() && QFileInfo(path).canonicalFilePath() == reporting)
            continue;
        struct stat st {};
        // Another user's, or a link: not ours to follow or remove.
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || st.st_uid != ::getuid() ||
            S_ISLNK(st.st_mode))
            continue;
        if (S_ISDIR(st.st_mode))
            QDir(path).removeRecursively();
        else
            QFile::remove(path);
    }
}
