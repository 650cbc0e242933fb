#include "Shared/UpdateInstaller.h"

#include "Platform/Bundle.h"
#include "Platform/TlsTrust.h"
#include "Platform/WindowSystem.h"
#include "Shared/ByteCountText.h"
#include "Shared/UpdateLaunchReport.h"
#include "Shared/UpdateProgressPanel.h"
#include "Shared/UpdateReplaceScript.h"
#include "Shared/UpdateStaging.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStorageInfo>
#include <QtConcurrent>

namespace {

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
            UpdateLaunchReport::failureMarkerPath()};
}

UpdateInstaller::UpdateInstaller(const UpdateManifest& manifest, const QUrl& downloadURL,
                                 Environment environment)
    : m_manifest(manifest), m_downloadURL(downloadURL), m_environment(std::move(environment)) {}

UpdateInstaller::~UpdateInstaller() {
    if (m_task)
        m_task->abort();
}

QWidget* UpdateInstaller::panel() const {
    return m_panel.get();
}

void UpdateInstaller::start() {
    // A quit in the middle discards the download, as it does any work in hand.
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, [this] {
        if (!m_isFinished && m_download) {
            m_download->close();
            m_download->remove();
        }
    });
    showPanel();
    m_download = std::make_unique<QFile>(
        QDir(m_environment.tempFolder)
            .filePath(QStringLiteral("Larkspan-") + UpdateStaging::newUUID() + QStringLiteral(".dmg")));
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
            finish(
                {Outcome::Kind::failed, QStringLiteral("下载的文件保存失败：") + m_download->errorString()});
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
    m_panel = std::make_unique<UpdateProgressPanel>(m_manifest.version);
    m_panel->onCancel = [this] { cancelTapped(); };
    m_panel->show();
    raisePanel();
}

void UpdateInstaller::raisePanel() {
    if (m_panel)
        m_panel->raiseAndActivate();
}

void UpdateInstaller::updateProgress(double fraction) {
    if (m_isFinished || !m_panel)
        return;
    m_panel->showProgress(fraction, m_received, m_manifest.size);
}

void UpdateInstaller::didDownload(const QString& path) {
    if (m_isFinished)
        return;
    const QString expected = m_manifest.sha256.value_or(QString()).toLower();
    const auto mismatch = [this, path] {
        QFile::remove(path);
        finish(
            {Outcome::Kind::failed, UpdateError::of(UpdateError::Case::checksumMismatch).errorDescription()});
    };
    if (expected.isEmpty()) {
        mismatch();
        return;
    }
    auto* watcher = new QFutureWatcher<std::optional<QString>>(this);
    connect(watcher, &QFutureWatcher<std::optional<QString>>::finished, this,
            [this, watcher, path, expected, mismatch] {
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
    if (m_panel)
        m_panel->enterInstallPhase(QStringLiteral("正在安装…"));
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
        auto staged = UpdateStaging::stageApp(path, environment.tempFolder);
        QFile::remove(path);
        if (const auto* failure = std::get_if<UpdateFailure>(&staged))
            return *failure;
        const QString target =
            UpdateReplaceScript::installTarget(environment.runningBundle, environment.applicationsFolder);
        const UpdateReplaceScript::Replacement replacement{environment.pid,
                                                           ProcessInfo::startTime(environment.pid),
                                                           std::get<QString>(staged),
                                                           target,
                                                           environment.runningBundle +
                                                               QStringLiteral("/bin/larkspan"),
                                                           environment.failureMarker,
                                                           UpdateStaging::newUUID(),
                                                           environment.launchDeadline,
                                                           environment.settle};
        auto failure = UpdateReplaceScript::checkTarget(target);
        if (!failure)
            failure = UpdateReplaceScript::launch(replacement, environment.tempFolder);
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
