#pragma once

class QNetworkRequest;

// TLS trust for Larkspan's HTTPS requests.
namespace TlsTrust {

// Qt reads the system's certificate folders only; OpenSSL's SSL_CERT_FILE (a bundle of extra
// trusted authorities, as proxies and private mirrors use) is honoured on top of them.
// How many authorities that bundle holds; 0 when it is unset or unreadable.
int environmentAuthorityCount();

// Lets the request trust the bundle's authorities as well. Per request rather than process-wide,
// so the parsed certificates (megabytes) live only as long as the request.
void apply(QNetworkRequest& request);

} // namespace TlsTrust
