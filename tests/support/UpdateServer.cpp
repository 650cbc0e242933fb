#include "support/UpdateServer.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

namespace {

// Runs in the given folder, so the relative key and certificate names in the arguments land there.
// A missing tool, a crash, a nonzero status or more than 30 s all count as failure.
bool openssl(const QStringList& args, const QString& folder) {
    QProcess p;
    p.setWorkingDirectory(folder);
    p.start(QStringLiteral("openssl"), args);
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace

UpdateServer::UpdateServer(const QString& folder, Trust trust) : m_folder(folder), m_trust(trust) {
    QDir().mkpath(folder);
}

UpdateServer::~UpdateServer() {
    // The process exists only once start() has got past the certificates.
    if (m_process) {
        m_process->kill();
        m_process->waitForFinished(3000);
    }
}

bool UpdateServer::start() {
    // A fresh P-256 key for each certificate; -nodes leaves it unencrypted, so no passphrase
    // prompt can block the run.
    const QStringList ec{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                         QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    QStringList serverArgs;
    if (m_trust == Trust::signedByTestCA) {
        QFile ext(m_folder + QStringLiteral("/san.ext"));
        if (!ext.open(QIODevice::WriteOnly))
            return false;
        // Clients check an IP address against the subjectAltName, so the common name alone would
        // not do. It goes in an extension file because x509 -req takes the extensions from there
        // when signing.
        ext.write("subjectAltName=IP:127.0.0.1\n");
        ext.close();
        if (!openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec
                         + QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                                       QStringLiteral("ca.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                                       QStringLiteral("-subj"), QStringLiteral("/CN=Larkspan Test CA")},
                     m_folder)
            || !openssl(QStringList{QStringLiteral("req")} + ec
                            + QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
                                          QStringLiteral("server.csr"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")},
                        m_folder)
            || !openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), QStringLiteral("server.csr"),
                         QStringLiteral("-CA"), QStringLiteral("ca.pem"), QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                         QStringLiteral("-CAcreateserial"), QStringLiteral("-out"), QStringLiteral("server.pem"),
                         QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"), QStringLiteral("san.ext")},
                        m_folder))
            return false;
        serverArgs = {m_folder + QStringLiteral("/server.pem"), m_folder + QStringLiteral("/server.key")};
    } else if (m_trust == Trust::selfSigned) {
        if (!openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec
                         + QStringList{QStringLiteral("-keyout"), QStringLiteral("self.key"), QStringLiteral("-out"),
                                       QStringLiteral("self.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                                       QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                                       QStringLiteral("subjectAltName=IP:127.0.0.1")},
                     m_folder))
            return false;
        // Plain HTTP reaches neither branch: serverArgs stays empty and the script gets no
        // certificate paths.
        serverArgs = {m_folder + QStringLiteral("/self.pem"), m_folder + QStringLiteral("/self.key")};
    }
    // The route file has to exist before the script is launched with its path.
    setRoutes({});
    m_process = std::make_unique<QProcess>();
    m_process->start(QStringLiteral("python3"),
                     QStringList{QStringLiteral(LARKSPAN_SOURCE_DIR "/tests/support/update_server.py"),
                                 m_folder + QStringLiteral("/routes.json"), m_folder + QStringLiteral("/requests.log")}
                         + serverArgs);
    if (!m_process->waitForStarted(5000))
        return false;
    // Output may arrive in pieces, so this waits for a whole line. Ten seconds of silence or an
    // early exit of the script ends the start with false.
    while (!m_process->canReadLine())
        if (!m_process->waitForReadyRead(10000))
            return false;
    m_port = m_process->readLine().trimmed().toInt();
    // Text that is not a number converts to 0, which also reports failure.
    return m_port > 0;
}

QString UpdateServer::base() const {
    return QStringLiteral("%1://127.0.0.1:%2").arg(m_trust == Trust::plainHTTP ? QStringLiteral("http") : QStringLiteral("https")).arg(m_port);
}

// The file is written only in the signedByTestCA mode.
QString UpdateServer::caBundle() const { return m_folder + QStringLiteral("/ca.pem"); }

void UpdateServer::setRoutes(const QJsonObject& routes) {
    // Written under another name and then renamed, so the server does not read a half-written
    // table. The old file goes first because QFile::rename does not overwrite an existing one.
    QFile file(m_folder + QStringLiteral("/routes.json.tmp"));
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QJsonDocument(routes).toJson());
        file.close();
        QFile::remove(m_folder + QStringLiteral("/routes.json"));
        file.rename(m_folder + QStringLiteral("/routes.json"));
    }
}

QStringList UpdateServer::requests() const {
    QFile file(m_folder + QStringLiteral("/requests.log"));
    // No log yet reads as no requests.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}
