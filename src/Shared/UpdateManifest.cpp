/*
 * Decodes the release manifest, orders version texts and words the update's failures. decode()
 * runs the fields through small readers that separate absent, wrong type and present: a required
 * field must be present, while optionalField() lets an absent one pass. One wrong type drops the
 * whole manifest, so callers don't get a partly filled one. The version stays plain text here and
 * gains an order once it is made into an AppVersion.
 */
#include "Shared/UpdateManifest.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <cmath>
#include <limits>

namespace {

enum class Field { absent, wrongType, present };

Field readString(const QJsonObject& object, const char* key, QString& out) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull())
        return Field::absent;
    if (!value.isString())
        return Field::wrongType;
    out = value.toString();
    return Field::present;
}

// A JSON number that is a whole value within 64 bits, as a strict decoder reads an Int64.
Field readInteger(const QJsonObject& object, const char* key, qint64& out) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull())
        return Field::absent;
    if (!value.isDouble())
        return Field::wrongType;
    // Whole numbers come out as 64-bit integers, keeping digits a double would lose:
    // 9007199254740993 would turn into 9007199254740992.
    const QVariant number = value.toVariant();
    if (number.typeId() == QMetaType::LongLong || number.typeId() == QMetaType::Int) {
        out = number.toLongLong();
        return Field::present;
    }
    const double d = value.toDouble();
    // The lower bound is -2^63, which fits; the upper is 2^63, which is one too many. Casting a
    // double outside them is undefined. A value such as 1.5 fails by trunc().
    if (!std::isfinite(d) || d != std::trunc(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18)
        return Field::wrongType;
    out = static_cast<qint64>(d);
    return Field::present;
}

// False means a wrong type alone; an absent field returns true and leaves out without a value. T
// comes from out, so the reader must take that type.
template <typename T, typename Reader>
bool optionalField(const QJsonObject& object, const char* key, std::optional<T>& out, Reader read) {
    T value{};
    switch (read(object, key, value)) {
    case Field::absent: return true;
    case Field::wrongType: return false;
    case Field::present: out = value; return true;
    }
    return false;
}

} // namespace

std::optional<UpdateManifest> UpdateManifest::decode(const QByteArray& json) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();

    UpdateManifest manifest;
    if (readString(object, "version", manifest.version) != Field::present)
        return std::nullopt;
    if (readString(object, "downloadURL", manifest.downloadURL) != Field::present)
        return std::nullopt;
    const bool ok = optionalField(object, "build", manifest.build, readInteger)
        && optionalField(object, "notes", manifest.notes, readString)
        && optionalField(object, "pageURL", manifest.pageURL, readString)
        && optionalField(object, "sha256", manifest.sha256, readString)
        && optionalField(object, "size", manifest.size, readInteger);
    if (!ok)
        return std::nullopt;
    return manifest;
}

// Reads the leading digits of each dotted piece: 1.2b3 gives 1 and 2, and beta gives 0. Empty
// pieces are dropped, so 1..2 reads like 1.2.
AppVersion::AppVersion(const QString& text) : raw(text) {
    const QStringList pieces = text.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    for (const QString& piece : pieces) {
        qsizetype end = 0;
        while (end < piece.size() && piece.at(end).isNumber())
            ++end;
        // Digits of other scripts count as a number but do not read as one.
        bool ok = false;
        qint64 value = 0;
        const QStringView run = QStringView(piece).first(end);
        bool ascii = true;
        for (QChar c : run)
            ascii = ascii && c >= QLatin1Char('0') && c <= QLatin1Char('9');
        // A run too large for 64 bits leaves ok false and counts as 0.
        if (!run.isEmpty() && ascii)
            value = run.toLongLong(&ok);
        components.append(ok ? value : 0);
    }
}

bool operator<(const AppVersion& left, const AppVersion& right) {
    // Missing pieces count as 0, so neither of 1.2 and 1.2.0 is less than the other. Pieces
    // compare as numbers: 1.9 is less than 1.10 because 9 is less than 10.
    const qsizetype count = std::max(left.components.size(), right.components.size());
    for (qsizetype i = 0; i < count; ++i) {
        const qint64 a = i < left.components.size() ? left.components.at(i) : 0;
        const qint64 b = i < right.components.size() ? right.components.at(i) : 0;
        if (a != b)
            return a < b;
    }
    return false;
}

QString UpdateError::errorDescription() const {
    switch (kind) {
    case Case::badStatus: return QStringLiteral("服务器返回 HTTP ") + QString::number(status);
    case Case::installFailed: return message;
    case Case::feedIsHTML: return QStringLiteral("版本清单是一个网页，不是 JSON");
    case Case::badManifest: return QStringLiteral("版本清单解析失败");
    case Case::checksumMismatch: return QStringLiteral("下载回来的安装包校验不通过，可能没下完整");
    case Case::mountFailed: return QStringLiteral("打不开下载回来的磁盘映像");
    case Case::noAppInImage: return QStringLiteral("安装包里没有找到应用");
    }
    return {};
}

QString failureDescription(const UpdateFailure& failure) {
    if (const auto* error = std::get_if<UpdateError>(&failure))
        return error->errorDescription();
    // The variant has two alternatives, so what isn't an UpdateError is a PlatformError.
    return std::get<PlatformError>(failure).description;
}
