#pragma once

#include <QString>

// TLS trust for every HTTPS request of the process.
namespace TlsTrust {

// Qt reads the system's certificate folders only; OpenSSL's SSL_CERT_FILE (a bundle of extra
// trusted authorities, as proxies and private mirrors use) is honoured here on top of them.
// Nothing changes when it is unset or unreadable. Answers how many certificates were added.
int applyEnvironment();

} // namespace TlsTrust
