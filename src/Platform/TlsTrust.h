#pragma once

#include <QList>
#include <QSslCertificate>

class QNetworkRequest;

// TLS trust for Larkspan's HTTPS requests.
namespace TlsTrust {

// Qt reads the system's certificate folders only; OpenSSL's SSL_CERT_FILE (a bundle of extra
// trusted authorities, as proxies and private mirrors use) is honoured on top of them.
// The authorities of that bundle; none when it is unset or unreadable.
QList<QSslCertificate> environmentAuthorities();

// Lets the request trust the bundle's authorities as well. Per request rather than process-wide,
// so the parsed certificates (megabytes) live only as long as the request.
void apply(QNetworkRequest& request);

} // namespace TlsTrust
