#pragma once
// The application's settings store: typed values under text keys, kept in one
// JSON file under the XDG config directory and written atomically on every change.

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <optional>

namespace platform {

class UserDefaults {
public:
    // The application's own store (created on first use, main thread).
    static UserDefaults& standard();

    // A store backed by the given file; a missing file reads as empty. A damaged
    // file is moved aside (a diagnostic line says where) and reads as empty.
    explicit UserDefaults(QString filePath);

    // The raw value: bool, qint64, double, QString, QStringList or QVariantMap
    // (whose values are again such values); an invalid QVariant when absent.
    QVariant object(const QString& key) const;

    // Typed reads. A value of another type reads as absent (nullopt); the plain
    // forms give false / 0 / 0.0 when absent, as the callers expect.
    std::optional<QString> string(const QString& key) const;
    std::optional<QStringList> stringList(const QString& key) const;
    std::optional<QVariantMap> dictionary(const QString& key) const;
    bool boolValue(const QString& key) const;
    qint64 integer(const QString& key) const;
    double doubleValue(const QString& key) const;

    // Stores the value and persists the whole store at once.
    void set(const QString& key, const QVariant& value);
    void remove(const QString& key);

    QString filePath() const;
};

}  // namespace platform
