#include "Platform/TlsTrust.h"

#include <QSslCertificate>
#include <QSslConfiguration>

namespace TlsTrust {

int applyEnvironment() {
    const QString bundle = qEnvironmentVariable("SSL_CERT_FILE");
    if (bundle.isEmpty())
        return 0;
    const QList<QSslCertificate> extra = QSslCertificate::fromPath(bundle, QSsl::Pem);
    if (extra.isEmpty())
        return 0;
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // An explicit list ends Qt's on-demand loading, so the system's roots go in as well.
    configuration.setCaCertificates(QSslConfiguration::systemCaCertificates() + extra);
    QSslConfiguration::setDefaultConfiguration(configuration);
    return static_cast<int>(extra.size());
}

} // namespace TlsTrust
