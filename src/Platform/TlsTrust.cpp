#include "Platform/TlsTrust.h"

#include <QList>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>

namespace TlsTrust {

namespace {

QList<QSslCertificate> environmentAuthorities() {
    const QString bundle = qEnvironmentVariable("SSL_CERT_FILE");
    if (bundle.isEmpty())
        return {};
    return QSslCertificate::fromPath(bundle, QSsl::Pem);
}

} // namespace

int environmentAuthorityCount() {
    return int(environmentAuthorities().size());
}

void apply(QNetworkRequest& request) {
    const QList<QSslCertificate> extra = environmentAuthorities();
    if (extra.isEmpty())
        return;
    QSslConfiguration configuration = request.sslConfiguration();
    // An explicit list ends Qt's on-demand loading, so the system's roots go in as well.
    configuration.setCaCertificates(QSslConfiguration::systemCaCertificates() + extra);
    request.setSslConfiguration(configuration);
}

} // namespace TlsTrust
