#pragma once

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

// A local HTTPS (or plain HTTP) server for the update tests, with certificates made for the
// test: a private CA and a server certificate it signed, or a self-signed one.
class UpdateServer {
public:
    enum class Trust { signedByTestCA, selfSigned, plainHTTP };

    // Certificates and routes live in folder.
    UpdateServer(const QString& folder, Trust trust);
    ~UpdateServer();

    bool start();
    // The base address, "https://127.0.0.1:<port>".
    QString base() const;
    // The private CA bundle that trusts the test CA.
    QString caBundle() const;
    // Replaces the routes (see update_server.py for their form).
    void setRoutes(const QJsonObject& routes);
    // One line per request: path, a tab, the User-Agent.
    QStringList requests() const;

private:
    QString m_folder;
    Trust m_trust;
    std::unique_ptr<QProcess> m_process;
    int m_port = 0;
};
