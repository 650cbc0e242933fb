/*
 * Fetches a version manifest, compares it with the running version and offers a newer one. check()
 * sets m_isChecking, and the result then travels by callbacks through fetchManifest and
 * requestManifest to finishCheck, which clears the flag after its dialog has returned. Dialogs,
 * opened addresses and the making of installers go through Environment, so the same flow can run
 * with substitutes. An accepted offer ends in startInstall, which holds one installer in
 * m_installer until it reports its outcome.
 */
#include "Shared/UpdateChecker.h"

#include "Platform/Bundle.h"
#include "Platform/Log.h"
#include "Platform/TlsTrust.h"
#include "Platform/UserDefaults.h"
#include "Shared/Alert.h"
#include "Shared/AppSettings.h"
#include "Shared/ByteCountText.h"
#include "Shared/UpdateInstaller.h"

#include <QApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSysInfo>
#include <QTimer>

#include <malloc.h>

namespace {

// Holds the version that a silent check offered last, so that silent checks do not offer it again.
const QString lastNotifiedKey = QStringLiteral("update.lastNotified");
const QString feedURLKey = QStringLiteral("update.feedURL");
// A manifest is a few hundred bytes; a feed that sends more is not one.
constexpr qint64 maxManifestBytes = 1 << 20;

int presentAlertBox(const UpdateChecker::Alert& alert) {
    ::Alert box(alert.style == UpdateChecker::Alert::Style::warning ? ::Alert::Style::warning
                                                                    : ::Alert::Style::informational,
                alert.title, alert.text, alert.buttons);
    return box.run();
}

} // namespace

const QUrl UpdateChecker::defaultFeedURL(QStringLiteral("https://download.larkspan.moro.ink/version.json"));
const QUrl UpdateChecker::websiteURL(QStringLiteral("https://larkspan.moro.ink/"));

UpdateChecker& UpdateChecker::shared() {
    // Allocated once and not deleted here, so its destructor does not run among the static objects
    // at exit, after the application object may have gone.
    static UpdateChecker* instance = [] {
        Environment environment{
            currentVersion(),
            QSysInfo::prettyProductName(),
            presentAlertBox,
            [](const QUrl& url) { QDesktopServices::openUrl(url); },
            [] {},
            [](const UpdateManifest& manifest, const QUrl& url) {
                return std::make_unique<UpdateInstaller>(manifest, url, UpdateInstaller::Environment::system());
            },
        };
        return new UpdateChecker(AppSettings::shared(), UserDefaults::standard(), std::move(environment));
    }();
    return *instance;
}

UpdateChecker::UpdateChecker(AppSettings& settings, UserDefaults& defaults, Environment environment, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
    , m_defaults(defaults)
    , m_environment(std::move(environment))
    , m_network(std::make_unique<QNetworkAccessManager>()) {}

// Defined here because the unique_ptr members need the complete UpdateInstaller and
// QNetworkAccessManager, which the header only declares.
UpdateChecker::~UpdateChecker() = default;

QString UpdateChecker::currentVersion() { return Bundle::shortVersionString().value_or(QStringLiteral("0.0.0")); }

QString UpdateChecker::userAgent(const QString& version, const QString& osVersion) {
    return QStringLiteral("Larkspan/") + version + QStringLiteral(" (Linux ") + osVersion + QLatin1Char(')');
}

QUrl UpdateChecker::feedURL(const UserDefaults& defaults) {
    if (const auto text = defaults.string(feedURLKey)) {
        // Strict parsing rejects malformed text instead of repairing it; a rejected setting is
        // logged and the default feed is used.
        const QUrl url(*text, QUrl::StrictMode);
        // The manifest carries the digest and the download address: it comes over HTTPS or not at all.
        if (url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty())
            return url;
        Log::line(u"[Larkspan] update.feedURL 不是 https 地址，已忽略：%@", {*text});
    }
    return defaultFeedURL;
}

std::variant<UpdateManifest, UpdateError> UpdateChecker::interpret(std::optional<int> httpStatus,
                                                                   const QByteArray& contentType,
                                                                   const QByteArray& body) {
    // The status is judged before the content, so a 404 that carries an HTML page is reported as
    // status 404 and not as a web page.
    if (httpStatus) {
        if (*httpStatus < 200 || *httpStatus > 299)
            return UpdateError::badStatus(*httpStatus);
        if (contentType.toLower().contains("text/html"))
            return UpdateError::of(UpdateError::Case::feedIsHTML);
    }
    // Skips the four whitespace characters JSON allows, then looks at the first real one. An empty
    // body, "<html>" and a JSON array all give feedIsHTML; text that starts with '{' but does not
    // decode gives badManifest.
    qsizetype first = 0;
    while (first < body.size() && (body[first] == '\t' || body[first] == '\n' || body[first] == '\r' || body[first] == ' '))
        ++first;
    if (first == body.size() || body[first] != '{')
        return UpdateError::of(UpdateError::Case::feedIsHTML);
    if (auto manifest = UpdateManifest::decode(body))
        return *manifest;
    return UpdateError::of(UpdateError::Case::badManifest);
}

QString UpdateChecker::message(const UpdateFailure& failure) {
    // A failure that is not an UpdateError, such as the PlatformError for a broken connection,
    // keeps its own description; the cases below get texts that suggest a cause.
    const auto* error = std::get_if<UpdateError>(&failure);
    if (!error)
        return failureDescription(failure);
    switch (error->kind) {
    case UpdateError::Case::badStatus: {
        const QString code = QString::number(error->status);
        if (error->status == 401 || error->status == 403)
            return QStringLiteral("更新源拒绝了请求（HTTP ") + code
                + QStringLiteral("）。清单是公开的静态文件，这个错一般是域名绑错项目、或者防护规则把人机验证拦在了前面。");
        if (error->status == 404)
            return QStringLiteral("找不到版本清单（HTTP 404）。检查下载服务器上是否已经部署过 version.json。");
        return QStringLiteral("更新服务返回 HTTP ") + code + QStringLiteral("，稍后再试。");
    }
    case UpdateError::Case::feedIsHTML:
        return QStringLiteral("清单地址回来的是网页，不是 JSON——多半是路径写错、被首页兜底接走了，或者这个域名解析到了官网项目而不是下载项目。");
    case UpdateError::Case::badManifest: return QStringLiteral("版本清单格式不对，可能是发版时漏了字段。");
    default: return error->errorDescription();
    }
}

QString UpdateChecker::offerText(const UpdateManifest& manifest, const QString& currentVersion) {
    QStringList lines{QStringLiteral("当前版本 ") + currentVersion + QStringLiteral("。")};
    // Each optional part is preceded by an empty line; without notes and size only the current
    // version line remains.
    if (manifest.notes && !manifest.notes->isEmpty())
        lines << QString() << *manifest.notes;
    if (manifest.size && *manifest.size > 0)
        lines << QString() << QStringLiteral("安装包 ") + byteCountText(*manifest.size);
    return lines.join(QLatin1Char('\n'));
}

void UpdateChecker::check(bool interactive) {
    if (m_isChecking)
        return;
    // Set before the work is deferred, so a second call in the same turn of the event loop already
    // returns above.
    m_isChecking = true;
    if (interactive && m_environment.activate)
        m_environment.activate();
    // Lets the caller return before any work starts; with this as context, the call is dropped if
    // the checker is destroyed first.
    QTimer::singleShot(0, this, [this, interactive] {
        fetchManifest([this, interactive](const std::variant<UpdateManifest, UpdateFailure>& result) {
            finishCheck(interactive, result);
        });
    });
}

void UpdateChecker::fetchManifest(std::function<void(std::variant<UpdateManifest, UpdateFailure>)> done) {
    // The authorities arrive by callback. The lambda is mutable because it moves done out of its
    // capture, so it can serve for one call only.
    TlsTrust::prepare(this, [this, done = std::move(done)](const QList<QSslCertificate>& authorities) mutable {
        requestManifest(authorities, std::move(done));
    });
}

void UpdateChecker::requestManifest(const QList<QSslCertificate>& authorities,
                                    std::function<void(std::variant<UpdateManifest, UpdateFailure>)> done) {
    QNetworkRequest request(feedURL(m_defaults));
    // Milliseconds: a transfer that passes no data for 15 seconds is aborted and ends as a
    // connection failure.
    request.setTransferTimeout(15000);
    // Neither read from a cache nor saved to one, so an old manifest cannot hide a new version.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setHeader(QNetworkRequest::UserAgentHeader, userAgent(m_environment.currentVersion, m_environment.osVersion));
    TlsTrust::apply(request, authorities);
    // TLS errors are never ignored: a reply with one ends in an error.
    QNetworkReply* reply = m_network->get(request);
    // Shared by the two handlers below, since abort() also ends in finished and by itself would
    // look like a connection failure.
    auto tooLarge = std::make_shared<bool>(false);
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply, tooLarge](qint64 received, qint64) {
        // The flag must be set before abort(), which can emit finished at once. A feed that sends
        // more than 1,048,576 bytes is then reported as a bad manifest.
        if (received > maxManifestBytes && !*tooLarge) {
            *tooLarge = true;
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, [reply, tooLarge, done = std::move(done)] {
        reply->deleteLater();
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // Empty when no HTTP answer came at all, for instance when the host was not found; the
        // error branch below then applies.
        const std::optional<int> httpStatus = status.isValid() ? std::optional<int>(status.toInt()) : std::nullopt;
        // The status is read before the error: Qt reports 404 as an error of its own.
        const bool answeredBadStatus = httpStatus && (*httpStatus < 200 || *httpStatus > 299);
        if (*tooLarge) {
            done(UpdateFailure(UpdateError::of(UpdateError::Case::badManifest)));
        } else if (reply->error() != QNetworkReply::NoError && !answeredBadStatus) {
            // Qt's text may still be English (TLS errors come from OpenSSL): a Chinese sentence first.
            done(UpdateFailure(PlatformError{QStringLiteral("无法连接更新服务器：") + reply->errorString()}));
        } else {
            // Reached on success and also on a bad status despite Qt's error, so that interpret()
            // can name the status.
            const QByteArray contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
            auto interpreted = interpret(httpStatus, contentType, reply->readAll());
            if (auto* manifest = std::get_if<UpdateManifest>(&interpreted))
                done(*manifest);
            else
                done(UpdateFailure(std::get<UpdateError>(interpreted)));
        }
    });
}

void UpdateChecker::finishCheck(bool interactive, const std::variant<UpdateManifest, UpdateFailure>& result) {
    // Recorded for failed checks as well, and before any dialog opens.
    m_settings.setLastUpdateCheck(QDateTime::currentDateTime());
    // The connection kept for a next request holds the request's TLS set-up (megabytes of
    // authorities); a check comes once a day, so it goes soon after rather than in two minutes.
    QTimer::singleShot(10000, m_network.get(), [network = m_network.get()] {
        network->clearConnectionCache();
        // Scattered over the heap, the freed certificates would stay resident without a trim.
        malloc_trim(0);
    });
    if (const auto* manifest = std::get_if<UpdateManifest>(&result)) {
        const QString current = m_environment.currentVersion;
        Log::line(u"[Larkspan] 检查更新：当前 %@，清单 %@", {current, manifest->version});
        // Strictly older: an equal or older version in the manifest counts as up to date.
        const bool newer = AppVersion(current) < AppVersion(manifest->version);
        if (newer && interactive) {
            presentUpdate(*manifest);
        } else if (newer) {
            // Stored before the dialog opens, so the version counts as offered whatever the
            // answer. An interactive check neither reads nor writes this key and offers the
            // version each time.
            if (m_defaults.string(lastNotifiedKey) != manifest->version) {
                m_defaults.set(lastNotifiedKey, manifest->version);
                presentUpdate(*manifest);
            }
        } else if (interactive) {
            presentAlert(QStringLiteral("已是最新版本"),
                         QStringLiteral("当前 ") + current + QStringLiteral("，没有更新的版本。"), {QStringLiteral("好")});
        }
    } else {
        const auto& failure = std::get<UpdateFailure>(result);
        // Silent failures go to the log only; a dialog appears just for a check the user asked
        // for.
        if (interactive)
            presentFailure(failure);
        else
            Log::line(u"[Larkspan] 静默检查更新失败：%@", {failureDescription(failure)});
    }
    // Cleared only here, after the dialog has been answered, so check() does nothing while an
    // offer is open. Each path through this method has to reach this line, or no further check
    // could start.
    m_isChecking = false;
    emit checkFinished();
}

void UpdateChecker::presentUpdate(const UpdateManifest& manifest) {
    const int answer = m_environment.present({Alert::Style::informational,
                                              QStringLiteral("有新版本 ") + manifest.version,
                                              offerText(manifest, m_environment.currentVersion),
                                              {QStringLiteral("下载并安装"), QStringLiteral("前往下载页"), QStringLiteral("稍后")}});
    // The answer is an index into the button list above: 0 installs, 1 opens the website, and 2 or
    // -1 (dismissed) does nothing. Reordering the buttons means changing these numbers too.
    if (answer == 0)
        startInstall(manifest);
    else if (answer == 1)
        m_environment.openURL(websiteURL);
}

void UpdateChecker::startInstall(const UpdateManifest& manifest) {
    const QUrl url(manifest.downloadURL, QUrl::StrictMode);
    // Only an encrypted address: the digest beside it came over HTTPS, the image must too.
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
        presentAlert(QStringLiteral("安装包地址无效"), manifest.downloadURL, {QStringLiteral("好")});
        return;
    }
    // One installation at a time: a second accepted offer shows the running one.
    if (m_installer) {
        m_installer->raisePanel();
        return;
    }
    m_installer = m_environment.makeInstaller(manifest, url);
    // The callback may outlive the checker, so it holds a guarded pointer that turns null when the
    // checker is destroyed.
    QPointer<UpdateChecker> self(this);
    UpdateInstaller* installer = m_installer.get();
    // Ownership passes from m_installer to deleteLater(), which leaves m_installer empty before
    // the alert is shown, so a later offer can start a new installation. Only a failure is shown;
    // a cancelled or completed installation ends without an alert.
    installer->onFinish = [self, installer](const UpdateInstaller::Outcome& outcome) {
        if (!self)
            return;
        // The installer is inside its own call: let it return before it goes.
        if (self->m_installer.get() == installer)
            self->m_installer.release()->deleteLater();
        if (outcome.kind == UpdateInstaller::Outcome::Kind::failed)
            self->presentAlert(QStringLiteral("更新没有完成"), outcome.message, {QStringLiteral("好")});
    };
    // Comes last because start() can finish at once, for instance when the download file cannot be
    // opened; onFinish and m_installer must both be set by then.
    installer->start();
}

void UpdateChecker::presentFailure(const UpdateFailure& failure) {
    const int answer = m_environment.present({Alert::Style::warning, QStringLiteral("检查更新失败"), message(failure),
                                              {QStringLiteral("打开下载页"), QStringLiteral("好")}});
    // Only the first button opens the website; the second button and a dismissal just close the
    // alert.
    if (answer == 0)
        m_environment.openURL(websiteURL);
}

void UpdateChecker::presentAlert(const QString& title, const QString& message, const QStringList& buttons) {
    // The answer is ignored, so this suits only alerts whose buttons make no choice.
    m_environment.present({Alert::Style::informational, title, message, buttons});
}
