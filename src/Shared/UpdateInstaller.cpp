#include "Shared/UpdateInstaller.h"

#include "Platform/Bundle.h"
#include "Platform/DiskImage.h"
#include "Platform/TlsTrust.h"
#include "Shared/ByteCountText.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QUuid>
#include <QVBoxLayout>
#include <QtConcurrent>

#include <sys/stat.h>
#include <unistd.h>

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

private:
    QPoint m_grab;
};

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
    return {QDir::tempPath(), Bundle::rootPath(), QDir::homePath() + QStringLiteral("/Applications"),
            QCoreApplication::applicationPid(), [] { QCoreApplication::quit(); }};
}

UpdateInstaller::UpdateInstaller(const UpdateManifest& manifest, const QUrl& downloadURL, Environment environment)
    : m_manifest(manifest), m_downloadURL(downloadURL), m_environment(std::move(environment)) {}

UpdateInstaller::~UpdateInstaller() {
    if (m_task)
        m_task->abort();
}

QWidget* UpdateInstaller::panel() const { return m_panel.get(); }

void UpdateInstaller::start() {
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
    request.setTransferTimeout(60000);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    TlsTrust::apply(request, authorities);
    QNetworkReply* reply = m_network->get(request);
    // Bounded buffering: the download goes to the file as it arrives.
    reply->setReadBufferSize(1 << 20);
    m_task = reply;
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] {
        if (m_isFinished)
            return;
        const QByteArray chunk = reply->readAll();
        if (m_download->write(chunk) != chunk.size())
            finish({Outcome::Kind::failed, QStringLiteral("下载的文件保存失败：") + m_download->errorString()});
    });
    connect(reply, &QNetworkReply::downloadProgress, this, [this, reply](qint64 written, qint64 expected) {
        // Qt reports the received size as the total once a download without a length ends.
        if (expected < 1 || !reply->header(QNetworkRequest::ContentLengthHeader).isValid())
            return;
        updateProgress(static_cast<double>(written) / static_cast<double>(expected));
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        reply->deleteLater();
        if (m_isFinished)
            return;
        // As with any download, an HTTP error page is saved like the image: it fails the checksum.
        const bool answered = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
        if (reply->error() != QNetworkReply::NoError && !answered) {
            finish({Outcome::Kind::failed, QStringLiteral("下载更新失败：") + reply->errorString()});
            return;
        }
        const QByteArray rest = reply->readAll();
        if (m_download->write(rest) != rest.size() || !m_download->flush()) {
            finish({Outcome::Kind::failed, QStringLiteral("下载的文件保存失败：") + m_download->errorString()});
            return;
        }
        m_download->close();
        didDownload(m_download->fileName());
    });
}

void UpdateInstaller::showPanel() {
    auto panel = std::make_unique<ProgressPanel>();
    panel->setWindowTitle(QStringLiteral("正在更新 Larkspan"));
    auto* label = new QLabel(QStringLiteral("正在下载 ") + m_manifest.version + QStringLiteral("…"), panel.get());
    QFont font = label->font();
    font.setPointSizeF(12.5);
    label->setFont(font);
    auto* bar = new QProgressBar(panel.get());
    bar->setRange(0, 1000);
    bar->setValue(0);
    bar->setTextVisible(false);
    auto* cancel = new QPushButton(QStringLiteral("取消"), panel.get());
    connect(cancel, &QPushButton::clicked, this, &UpdateInstaller::cancelTapped);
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
        const auto done = static_cast<qint64>(static_cast<double>(*m_manifest.size) * clamped);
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
    watcher->setFuture(QtConcurrent::run([path, environment]() -> std::optional<UpdateFailure> {
        auto staged = stageApp(path, environment.tempFolder);
        QFile::remove(path);
        if (const auto* failure = std::get_if<UpdateFailure>(&staged))
            return *failure;
        const QString target = installTarget(environment.runningBundle, environment.applicationsFolder);
        return launchReplaceScript(std::get<QString>(staged), target, environment.pid, environment.tempFolder);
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
    if (DiskImage::attach(imagePath, mount)) {
        DiskImage::detach(mount);
        return UpdateFailure(UpdateError::of(UpdateError::Case::mountFailed));
    }
    struct Detach {
        QString folder;
        ~Detach() { DiskImage::detach(folder); }
    } detach{mount};

    // The first bundle in listing order that really holds Larkspan's executable.
    const QFileInfoList items = QDir(mount).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Unsorted);
    const auto app = std::find_if(items.begin(), items.end(), [](const QFileInfo& item) { return item.suffix() == QLatin1String("app"); });
    if (app == items.end())
        return UpdateFailure(UpdateError::of(UpdateError::Case::noAppInImage));
    const QFileInfo executable(app->absoluteFilePath() + QStringLiteral("/bin/larkspan"));
    if (app->isSymLink() || !app->isDir() || executable.isSymLink() || !executable.isFile() || !executable.isExecutable())
        return UpdateFailure(UpdateError::of(UpdateError::Case::noAppInImage));

    const QString staging = QDir(tempFolder).filePath(QStringLiteral("LarkspanUpdate-") + newUUID());
    if (auto failure = makePrivateFolder(staging))
        return *failure;
    const QString destination = staging + QLatin1Char('/') + app->fileName();
    QProcess copy;
    copy.setStandardOutputFile(QProcess::nullDevice());
    copy.setStandardErrorFile(QProcess::nullDevice());
    copy.start(QStringLiteral("/bin/cp"), {QStringLiteral("-a"), QStringLiteral("--"), app->absoluteFilePath(), destination});
    if (!copy.waitForStarted(-1))
        return UpdateFailure(PlatformError{copy.errorString()});
    copy.waitForFinished(-1);
    if (copy.exitStatus() != QProcess::NormalExit || copy.exitCode() != 0)
        return UpdateFailure(UpdateError::installFailed(QStringLiteral("解包失败，磁盘可能没有空间")));
    return destination;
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

QString UpdateInstaller::replaceScript(qint64 pid, const QString& staged, const QString& target) {
    const QString t = shellQuote(target);
    const QString fresh = shellQuote(target + QStringLiteral(".new"));
    const QString old = shellQuote(target + QStringLiteral(".old"));
    // The installed bundle is renamed aside, never removed before the new one is in place: a
    // failed copy (a full disk) leaves the old Larkspan installed, and it is started again.
    const QStringList lines{
        QStringLiteral("#!/bin/sh"),
        QStringLiteral("# 等旧进程退出，最多 30 秒"),
        QStringLiteral("i=0"),
        QStringLiteral("while /bin/kill -0 %1 2>/dev/null; do").arg(pid),
        QStringLiteral("    [ \"$i\" -ge 150 ] && break"),
        QStringLiteral("    /bin/sleep 0.2"),
        QStringLiteral("    i=$((i+1))"),
        QStringLiteral("done"),
        QStringLiteral("/bin/rm -rf ") + fresh + QLatin1Char(' ') + old,
        QStringLiteral("if /bin/cp -a ") + shellQuote(staged) + QLatin1Char(' ') + fresh + QStringLiteral("; then"),
        QStringLiteral("    if [ ! -e ") + t + QStringLiteral(" ] || /bin/mv -T ") + t + QLatin1Char(' ') + old + QStringLiteral("; then"),
        QStringLiteral("        if /bin/mv -T ") + fresh + QLatin1Char(' ') + t + QStringLiteral("; then"),
        QStringLiteral("            /bin/rm -rf ") + old,
        QStringLiteral("        elif [ -e ") + old + QStringLiteral(" ]; then"),
        QStringLiteral("            /bin/mv -T ") + old + QLatin1Char(' ') + t,
        QStringLiteral("        fi"),
        QStringLiteral("    fi"),
        QStringLiteral("fi"),
        QStringLiteral("/bin/rm -rf ") + fresh + QLatin1Char(' ') + shellQuote(QFileInfo(staged).absolutePath()),
        QStringLiteral("exec ") + shellQuote(target + QStringLiteral("/bin/larkspan")),
    };
    return lines.join(QLatin1Char('\n'));
}

std::optional<UpdateFailure> UpdateInstaller::launchReplaceScript(const QString& staged, const QString& target,
                                                                  qint64 pid, const QString& tempFolder) {
    const QString parent = QFileInfo(target).absolutePath();
    QDir().mkpath(parent);
    if (!QFileInfo(parent).isWritable() || ::access(QFile::encodeName(parent).constData(), W_OK) != 0)
        return UpdateFailure(UpdateError::installFailed(QStringLiteral("没有权限写入 ") + parent
                                                        + QStringLiteral("。可以到下载页手动下载，再把 Larkspan 拖进「应用程序」。")));
    const QString scriptPath = QDir(tempFolder).filePath(QStringLiteral("larkspan-update-") + newUUID() + QStringLiteral(".sh"));
    QSaveFile script(scriptPath);
    if (!script.open(QIODevice::WriteOnly))
        return UpdateFailure(PlatformError{script.errorString()});
    script.write(replaceScript(pid, staged, target).toUtf8());
    if (!script.commit())
        return UpdateFailure(PlatformError{script.errorString()});
    QProcess shell;
    shell.setProgram(QStringLiteral("/bin/sh"));
    shell.setArguments({scriptPath});
    shell.setStandardInputFile(QProcess::nullDevice());
    shell.setStandardOutputFile(QProcess::nullDevice());
    shell.setStandardErrorFile(QProcess::nullDevice());
    if (!shell.startDetached())
        return UpdateFailure(PlatformError{shell.errorString()});
    return std::nullopt;
}
