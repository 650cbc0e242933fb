#pragma once

#include <QList>

#include <functional>

class QNetworkRequest;
class QObject;
class QSslCertificate;

// TLS trust for Larkspan's HTTPS requests.
namespace TlsTrust {

// Qt reads the system's certificate folders only; OpenSSL's SSL_CERT_FILE (a bundle of extra
// trusted authorities, as proxies and private mirrors use) is honoured on top of them.
// How many authorities that bundle holds; 0 when it is unset or unreadable.
int environmentAuthorityCount();

// The authorities a request trusts when the bundle is set: the system's and the bundle's; none
// when it is unset or unreadable (the request keeps Qt's own). Parsing them takes a third of a
// second on a slow machine, so it runs on a worker: `ready` gets them on the main thread, unless
// `context` is gone by then. Without a bundle `ready` runs at once.
void prepare(QObject* context, std::function<void(QList<QSslCertificate> authorities)> ready);

// Lets the request trust the prepared authorities. Per request rather than process-wide, so the
// parsed certificates (megabytes) live only as long as the request.
void apply(QNetworkRequest& request, const QList<QSslCertificate>& authorities);

} // namespace TlsTrust
