#include "UserDefaults.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <cmath>
#include <limits>

#include "Diagnostics.h"
#include "SettingsJson.h"

namespace platform {
namespace {

void report(const QString& text) {
    diagnostic(QStringLiteral("UserDefaults"), text);
}

std::optional<QVariant> normalized(const QVariant& value);

std::optional<QVariant> normalizedMap(const QVariantMap& map) {
    QVariantMap result;
    for (auto it = map.begin(); it != map.end(); ++it) {
        const auto value = normalized(it.value());
        if (!value) return std::nullopt;
        result.insert(it.key(), *value);
    }
    return result;
}

std::optional<QVariant> normalizedList(const QVariantList& list) {
    QStringList texts;
    for (const QVariant& element : list) {
        if (element.typeId() != QMetaType::QString) return std::nullopt;
        texts.append(element.toString());
    }
    return texts;
}

// The stored form of a value: one of bool, qint64, double, QString, QStringList,
// QVariantMap; nothing when the value has no such form.
std::optional<QVariant> normalized(const QVariant& value) {
    switch (value.typeId()) {
        case QMetaType::Bool:
        case QMetaType::QString:
        case QMetaType::QStringList:
            return value;
        case QMetaType::Char:
        case QMetaType::SChar:
        case QMetaType::UChar:
        case QMetaType::Short:
        case QMetaType::UShort:
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::Long:
        case QMetaType::LongLong:
            return QVariant(value.toLongLong());
        case QMetaType::ULong:
        case QMetaType::ULongLong:
            if (value.toULongLong() > static_cast<qulonglong>(std::numeric_limits<qint64>::max()))
                return std::nullopt;
            return QVariant(value.toLongLong());
        case QMetaType::Float:
        case QMetaType::Double:
            if (!std::isfinite(value.toDouble())) return std::nullopt;
            return QVariant(value.toDouble());
        case QMetaType::QVariantList:
            return normalizedList(value.toList());
        case QMetaType::QVariantMap:
            return normalizedMap(value.toMap());
        case QMetaType::QVariantHash: {
            const QVariantHash hash = value.toHash();
            QVariantMap map;
            for (auto it = hash.begin(); it != hash.end(); ++it) map.insert(it.key(), it.value());
            return normalizedMap(map);
        }
        default:
            return std::nullopt;
    }
}

bool isNumber(const QVariant& value) {
    return value.typeId() == QMetaType::LongLong || value.typeId() == QMetaType::Double;
}

// A name next to the damaged file that no earlier run has used.
QString asideName(const QString& filePath) {
    const QString base =
        filePath + QStringLiteral(".damaged-") +
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString candidate = base;
    for (int n = 2; QFileInfo::exists(candidate) || QFileInfo(candidate).isSymLink(); ++n)
        candidate = base + QStringLiteral("-%1").arg(n);
    return candidate;
}

}  // namespace

UserDefaults& UserDefaults::standard() {
    static UserDefaults store(
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
        QStringLiteral("/Orvane/defaults.json"));
    return store;
}

UserDefaults::UserDefaults(QString filePath) : filePath_(std::move(filePath)) {
    load();
}

QString UserDefaults::filePath() const {
    return filePath_;
}

void UserDefaults::load() {
    QFile file(filePath_);
    if (!file.exists() && !QFileInfo(filePath_).isSymLink()) return;
    if (!file.open(QIODevice::ReadOnly)) return moveAside(file.errorString());
    const QByteArray text = file.readAll();
    if (file.error() != QFileDevice::NoError) return moveAside(file.errorString());
    auto result = settingsjson::parse(text);
    if (const QString* error = std::get_if<QString>(&result)) return moveAside(*error);
    values_ = std::get<QVariantMap>(std::move(result));
}

void UserDefaults::moveAside(const QString& cause) {
    const QString aside = asideName(filePath_);
    if (QDir().rename(filePath_, aside)) {
        report(QStringLiteral("%1: %2; moved it to %3, starting with empty settings")
                   .arg(filePath_, cause, aside));
        return;
    }
    writable_ = false;
    report(QStringLiteral("%1: %2; it cannot be moved aside, so changes are kept in memory only")
               .arg(filePath_, cause));
}

QVariant UserDefaults::object(const QString& key) const {
    QMutexLocker lock(&mutex_);
    return values_.value(key);
}

std::optional<QString> UserDefaults::string(const QString& key) const {
    const QVariant value = object(key);
    if (value.typeId() != QMetaType::QString) return std::nullopt;
    return value.toString();
}

std::optional<QStringList> UserDefaults::stringList(const QString& key) const {
    const QVariant value = object(key);
    if (value.typeId() != QMetaType::QStringList) return std::nullopt;
    return value.toStringList();
}

std::optional<QVariantMap> UserDefaults::dictionary(const QString& key) const {
    const QVariant value = object(key);
    if (value.typeId() != QMetaType::QVariantMap) return std::nullopt;
    return value.toMap();
}

bool UserDefaults::boolValue(const QString& key) const {
    const QVariant value = object(key);
    return value.typeId() == QMetaType::Bool && value.toBool();
}

qint64 UserDefaults::integer(const QString& key) const {
    const QVariant value = object(key);
    return value.typeId() == QMetaType::LongLong ? value.toLongLong() : 0;
}

double UserDefaults::doubleValue(const QString& key) const {
    const QVariant value = object(key);
    return isNumber(value) ? value.toDouble() : 0.0;
}

std::optional<QMap<QString, double>> UserDefaults::numberDictionary(const QString& key) const {
    const auto map = dictionary(key);
    if (!map) return std::nullopt;
    QMap<QString, double> result;
    for (auto it = map->begin(); it != map->end(); ++it) {
        if (!isNumber(it.value())) return std::nullopt;
        result.insert(it.key(), it.value().toDouble());
    }
    return result;
}

std::optional<QMap<QString, QString>> UserDefaults::stringDictionary(const QString& key) const {
    const auto map = dictionary(key);
    if (!map) return std::nullopt;
    QMap<QString, QString> result;
    for (auto it = map->begin(); it != map->end(); ++it) {
        if (it.value().typeId() != QMetaType::QString) return std::nullopt;
        result.insert(it.key(), it.value().toString());
    }
    return result;
}

void UserDefaults::set(const QString& key, const QVariant& value) {
    if (!value.isValid()) return remove(key);
    const auto stored = normalized(value);
    if (!stored) {
        report(QStringLiteral("set \"%1\": a value of type %2 cannot be stored")
                   .arg(key, QString::fromUtf8(value.typeName())));
        return;
    }
    QMutexLocker lock(&mutex_);
    values_.insert(key, *stored);
    persist();
}

void UserDefaults::remove(const QString& key) {
    QMutexLocker lock(&mutex_);
    if (values_.remove(key) == 0) return;
    persist();
}

// Called with mutex_ held, so concurrent writers reach the file one at a time and
// the last one holds the last state.
void UserDefaults::persist() {
    if (!writable_) return;
    const QFileInfo info(filePath_);
    if (!QDir().mkpath(info.absolutePath())) {
        report(QStringLiteral("%1: cannot create the folder").arg(filePath_));
        return;
    }
    QSaveFile file(filePath_);
    if (!file.open(QIODevice::WriteOnly) || file.write(settingsjson::serialize(values_)) < 0 ||
        !file.commit())
        report(QStringLiteral("%1: cannot save: %2").arg(filePath_, file.errorString()));
}

}  // namespace platform
