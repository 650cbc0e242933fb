#include "Platform/TlsTrust.h"

#include "Platform/WorkQueue.h"

#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QThreadPool>

namespace TlsTrust {

namespace {

QString bundlePath() {
    return qEnvironmentVariable("SSL_CERT_FILE");
}

QList<QSslCertificate> environmentAuthorities(const QString& bundle) {
    if (bundle.isEmpty())
        return {};
    return QSslCertificate::fromPath(bundle, QSsl::Pem);
}

} // namespace

int environmentAuthorityCount() {
    return int(environmentAuthorities(bundlePath()).size());
}

void prepare(QObject* context, std::function<void(QList<QSslCertificate> authorities)> ready) {
    const QString bundle = bundlePath();
    if (bundle.isEmpty()) {
        ready({});
        return;
    }
    // The shared pool: a read a day does not earn a thread kept for the life of the process.
    QThreadPool::globalInstance()->start([bundle, context = QPointer<QObject>(context), ready = std::move(ready)] {
        const QList<QSslCertificate> extra = environmentAuthorities(bundle);
        // An explicit list ends Qt's on-demand loading, so the system's roots go in as well.
        QList<QSslCertificate> authorities;
        if (!extra.isEmpty())
            authorities = QSslConfiguration::systemCaCertificates() + extra;
        WorkQueue::deliver(context, [ready, authorities] { ready(authorities); });
    });
}

void apply(QNetworkRequest& request, const QList<QSslCertificate>& authorities) {
    if (authorities.isEmpty())
        return;
    QSslConfiguration configuration = request.sslConfiguration();
    configuration.setCaCertificates(authorities);
    request.setSslConfiguration(configuration);
}

} // namespace TlsTrust
