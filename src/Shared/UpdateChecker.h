#pragma once

#include "Shared/UpdateManifest.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

class AppSettings;
class QNetworkAccessManager;
class QSslCertificate;
class UpdateInstaller;
class UserDefaults;

// Finds out whether a newer Larkspan has been published and offers it. Main thread only.
class UpdateChecker : public QObject {
    Q_OBJECT
public:
    struct Alert {
        enum class Style { informational, warning };
        Style style = Style::informational;
        QString title;
        QString text;
        QStringList buttons;
    };
    // Shows an alert modally and answers the index of the chosen button (-1 when dismissed).
    using Presenter = std::function<int(const Alert&)>;
    using InstallerFactory = std::function<std::unique_ptr<UpdateInstaller>(const UpdateManifest&, const QUrl&)>;

    struct Environment {
        QString currentVersion;
        QString osVersion;
        Presenter present;
        std::function<void(const QUrl&)> openURL;
        std::function<void()> activate;
        InstallerFactory makeInstaller;
    };

    static const QUrl defaultFeedURL;
    static const QUrl websiteURL;

    // The single instance, over the real settings, alerts and installer.
    static UpdateChecker& shared();

    UpdateChecker(AppSettings& settings, UserDefaults& defaults, Environment environment, QObject* parent = nullptr);
    ~UpdateChecker() override;

    // Nothing while a check runs; otherwise a check, silent or with its answer shown.
    void check(bool interactive);
    bool isChecking() const { return m_isChecking; }
    const UpdateInstaller* installer() const { return m_installer.get(); }

    // The running bundle's short version string, else "0.0.0".
    static QString currentVersion();
    static QString userAgent(const QString& version, const QString& osVersion);
    // "update.feedURL" when it holds an https address, else the default feed.
    static QUrl feedURL(const UserDefaults& defaults);
    // The answer of the feed: an HTTP status (none for a non-HTTP address), its content type and body.
    static std::variant<UpdateManifest, UpdateError> interpret(std::optional<int> httpStatus,
                                                               const QByteArray& contentType,
                                                               const QByteArray& body);
    static QString message(const UpdateFailure& failure);
    static QString offerText(const UpdateManifest& manifest, const QString& currentVersion);

signals:
    // A check ended and its dialog, if any, was dismissed.
    void checkFinished();

private:
    void fetchManifest(std::function<void(std::variant<UpdateManifest, UpdateFailure>)> done);
    void requestManifest(const QList<QSslCertificate>& authorities,
                         std::function<void(std::variant<UpdateManifest, UpdateFailure>)> done);
    void finishCheck(bool interactive, const std::variant<UpdateManifest, UpdateFailure>& result);
    void presentUpdate(const UpdateManifest& manifest);
    void startInstall(const UpdateManifest& manifest);
    void presentFailure(const UpdateFailure& failure);
    void presentAlert(const QString& title, const QString& message, const QStringList& buttons);

    AppSettings& m_settings;
    UserDefaults& m_defaults;
    Environment m_environment;
    std::unique_ptr<QNetworkAccessManager> m_network;
    bool m_isChecking = false;
    std::unique_ptr<UpdateInstaller> m_installer;
};
