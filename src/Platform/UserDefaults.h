#pragma once

#include <QDateTime>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <memory>
#include <optional>

// User defaults of one domain: an INI file "$XDG_CONFIG_HOME/<domain>.conf" plus a
// registration domain kept in memory. Every write is stored and synced at once.
class UserDefaults {
public:
    explicit UserDefaults(const QString& domain);
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // The domain of the running application's bundle identifier, created on first use.
    static UserDefaults& standard();

    static QString filePath(const QString& domain);

    // All stored keys and values of a domain. Empty when the domain has no file;
    // none when its file exists but cannot be read or is damaged.
    static std::optional<QVariantMap> persistentDomain(const QString& domain);

    QString domain() const { return m_domain; }

    void registerDefaults(const QVariantMap& defaults);

    // The stored value, else the registered one, else an invalid variant.
    QVariant object(const QString& key) const;
    bool hasStoredValue(const QString& key) const;
    QStringList storedKeys() const;

    bool boolValue(const QString& key) const;
    qint64 integer(const QString& key) const;
    // Integer only when the value reads as a whole number.
    std::optional<qint64> strictInteger(const QString& key) const;
    std::optional<QString> string(const QString& key) const;
    std::optional<QStringList> stringList(const QString& key) const;
    std::optional<QDateTime> date(const QString& key) const;
    std::optional<QVariantMap> dictionary(const QString& key) const;

    void set(const QString& key, const QVariant& value);
    void remove(const QString& key);

private:
    QString m_domain;
    std::unique_ptr<QSettings> m_settings;
    QVariantMap m_registered;
};

// Typed conversions shared with readers of other domains.
namespace DefaultsValue {
std::optional<bool> toBool(const QVariant& value);
std::optional<qint64> toInteger(const QVariant& value);
std::optional<QStringList> toStringList(const QVariant& value);
} // namespace DefaultsValue
