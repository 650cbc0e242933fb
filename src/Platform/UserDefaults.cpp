/*
 * Reads and writes one domain's settings through QSettings on an INI file, with registered
 * defaults held in memory behind it. The typed getters go through object(), which picks the stored
 * value or the registered one, and then convert it; the Boolean and plain integer getters turn a
 * failed conversion into false or 0, the others into none. The converters accept text as well as
 * typed values, because an INI file hands plain numbers and Booleans back as strings. Both writing
 * methods sync before they return.
 */
#include "Platform/UserDefaults.h"

#include "Platform/Bundle.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <cmath>

namespace {
// QSettings writes an empty list as this marker and reads it back as an invalid variant.
bool isStoredEmptyList(const QVariant& value) { return !value.isValid(); }

// The whole part of a number; none when it lies outside 64 bits (casting it would be undefined).
std::optional<qint64> wholePart(double value) {
    // 2^63 itself is refused because the largest qint64 is one less, while -2^63 still fits. NaN
    // and the infinities fail the first test.
    if (!std::isfinite(value) || value >= 0x1p63 || value < -0x1p63)
        return std::nullopt;
    // The cast cuts towards zero: 2.9 gives 2 and -2.9 gives -2.
    return qint64(value);
}
} // namespace

namespace DefaultsValue {

std::optional<bool> toBool(const QVariant& value) {
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    if (value.typeId() == QMetaType::QString) {
        const QString s = value.toString().trimmed().toLower();
        if (s == u"true" || s == u"yes" || s == u"1")
            return true;
        if (s == u"false" || s == u"no" || s == u"0" || s.isEmpty())
            return false;
        // Other numeric text counts by its value: "0.5" is true, "0.0" is false, and "maybe" gives
        // none.
        bool ok = false;
        const double d = s.toDouble(&ok);
        if (ok)
            return d != 0;
        return std::nullopt;
    }
    bool ok = false;
    const qint64 n = value.toLongLong(&ok);
    if (ok)
        return n != 0;
    return std::nullopt;
}

std::optional<qint64> toInteger(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool() ? 1 : 0;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return value.toLongLong();
    case QMetaType::Double:
    case QMetaType::Float:
        return wholePart(value.toDouble());
    case QMetaType::QString: {
        const QString s = value.toString().trimmed();
        bool ok = false;
        const qint64 n = s.toLongLong(&ok);
        if (ok)
            return n;
        // Text that is no plain integer gets a second try as a decimal: "3.7" gives 3 and "1e3"
        // gives 1000.
        const double d = s.toDouble(&ok);
        if (ok)
            return wholePart(d);
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

std::optional<QStringList> toStringList(const QVariant& value) {
    if (isStoredEmptyList(value))
        return QStringList{};
    if (value.typeId() == QMetaType::QStringList)
        return value.toStringList();
    // An INI file stores a list of one string just like a lone string, so a string is read as a
    // list of one.
    if (value.typeId() == QMetaType::QString)
        return QStringList{value.toString()};
    if (value.typeId() == QMetaType::QVariantList) {
        QStringList out;
        for (const QVariant& v : value.toList()) {
            // One element of another type refuses the whole list rather than shortening it.
            if (v.typeId() != QMetaType::QString)
                return std::nullopt;
            out << v.toString();
        }
        return out;
    }
    return std::nullopt;
}

} // namespace DefaultsValue

UserDefaults::UserDefaults(const QString& domain)
    : m_domain(domain), m_settings(std::make_unique<QSettings>(filePath(domain), QSettings::IniFormat)) {}

UserDefaults::~UserDefaults() = default;

UserDefaults& UserDefaults::standard() {
    static UserDefaults instance(Bundle::identifier());
    return instance;
}

QString UserDefaults::filePath(const QString& domain) {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME counts as unset, so the path never depends on the working
    // directory.
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + u'/' + domain + QStringLiteral(".conf");
}

std::optional<QVariantMap> UserDefaults::persistentDomain(const QString& domain) {
    const QString path = filePath(domain);
    const QFileInfo info(path);
    if (!info.exists())
        return QVariantMap{};
    if (!info.isFile() || !info.isReadable())
        return std::nullopt;
    QSettings file(path, QSettings::IniFormat);
    // QSettings reads the file as it is constructed, so a malformed one already shows in the
    // status here.
    if (file.status() != QSettings::NoError)
        return std::nullopt;
    QVariantMap out;
    for (const QString& key : file.allKeys())
        out.insert(key, file.value(key));
    return out;
}

// Merges into what is registered already: a repeated key takes the new value, the other keys stay.
// Nothing here reaches the file.
void UserDefaults::registerDefaults(const QVariantMap& defaults) {
    for (auto it = defaults.begin(); it != defaults.end(); ++it)
        m_registered.insert(it.key(), it.value());
}

bool UserDefaults::hasStoredValue(const QString& key) const { return m_settings->contains(key); }

QStringList UserDefaults::storedKeys() const { return m_settings->allKeys(); }

QVariant UserDefaults::object(const QString& key) const {
    // Asks for the key, not for a valid value: a stored empty list reads back invalid and must
    // still hide the registered default.
    if (m_settings->contains(key))
        return m_settings->value(key);
    return m_registered.value(key);
}

bool UserDefaults::boolValue(const QString& key) const {
    // A stored value that does not convert gives false; the registered default is not tried in its
    // place.
    return DefaultsValue::toBool(object(key)).value_or(false);
}

qint64 UserDefaults::integer(const QString& key) const {
    return DefaultsValue::toInteger(object(key)).value_or(0);
}

// Text must parse as an integer outright, so "3.0" gives none although the double 3.0 gives 3. The
// remaining types convert as in toInteger().
std::optional<qint64> UserDefaults::strictInteger(const QString& key) const {
    const QVariant v = object(key);
    if (v.typeId() == QMetaType::QString) {
        bool ok = false;
        const qint64 n = v.toString().trimmed().toLongLong(&ok);
        return ok ? std::optional<qint64>(n) : std::nullopt;
    }
    if (v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float) {
        const double d = v.toDouble();
        const auto whole = wholePart(d);
        // Converting back exposes a lost fraction: 3.5 becomes 3, and 3.0 differs from 3.5.
        if (!whole || double(*whole) != d)
            return std::nullopt;
    }
    return DefaultsValue::toInteger(v);
}

std::optional<QString> UserDefaults::string(const QString& key) const {
    const QVariant v = object(key);
    if (v.typeId() == QMetaType::QString)
        return v.toString();
    return std::nullopt;
}

std::optional<QStringList> UserDefaults::stringList(const QString& key) const {
    // toStringList() turns an invalid variant into an empty list, so an absent key has to be told
    // apart before the conversion.
    if (!m_settings->contains(key) && !m_registered.contains(key))
        return std::nullopt;
    return DefaultsValue::toStringList(object(key));
}

std::optional<QDateTime> UserDefaults::date(const QString& key) const {
    const QVariant v = object(key);
    if (v.typeId() == QMetaType::QDateTime && v.toDateTime().isValid())
        return v.toDateTime();
    return std::nullopt;
}

std::optional<QVariantMap> UserDefaults::dictionary(const QString& key) const {
    const QVariant v = object(key);
    if (v.typeId() == QMetaType::QVariantMap)
        return v.toMap();
    return std::nullopt;
}

void UserDefaults::set(const QString& key, const QVariant& value) {
    // Typed values keep their type through the INI file; a list stays a list.
    QVariant stored = value;
    // In UTC the stored value names the same instant whatever the local time zone is when it is
    // read.
    if (value.typeId() == QMetaType::QDateTime)
        stored = value.toDateTime().toUTC();
    m_settings->setValue(key, stored);
    m_settings->sync();
}

// Afterwards object() falls back to the registered value. QSettings also removes the keys below
// this one, such as "a/b" along with "a".
void UserDefaults::remove(const QString& key) {
    m_settings->remove(key);
    m_settings->sync();
}
