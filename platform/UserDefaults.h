#pragma once
// The application's settings store: typed values under text keys, kept in one
// JSON file under the XDG config directory and written atomically on every change.

#include <QMap>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <optional>

namespace platform {

class UserDefaults {
public:
    // The application's own store, "<XDG config dir>/Orvane/defaults.json"
    // (created on first use).
    static UserDefaults& standard();

    // A store backed by the given file; a missing file reads as empty. A damaged
    // file is moved aside (a diagnostic line says where) and reads as empty.
    explicit UserDefaults(QString filePath);
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // The raw value: bool, qint64, double, QString, QStringList or QVariantMap
    // (whose values are again such values); an invalid QVariant when absent.
    QVariant object(const QString& key) const;

    // Typed reads. A value of another type reads as absent (nullopt); the plain
    // forms give false / 0 / 0.0 when absent, as the callers expect. Integers
    // read as doubles too; doubles never read as integers.
    std::optional<QString> string(const QString& key) const;
    std::optional<QStringList> stringList(const QString& key) const;
    std::optional<QVariantMap> dictionary(const QString& key) const;
    bool boolValue(const QString& key) const;
    qint64 integer(const QString& key) const;
    double doubleValue(const QString& key) const;

    // A dictionary read with one value type: absent unless it is a dictionary and
    // every value is a number (integer or double; not bool), or every value text.
    std::optional<QMap<QString, double>> numberDictionary(const QString& key) const;
    std::optional<QMap<QString, QString>> stringDictionary(const QString& key) const;

    // Stores the value and persists the whole store at once. Accepted: bool, any
    // integer type that fits qint64, finite float/double, QString, QStringList (or a
    // QVariantList of texts), QVariantMap/QVariantHash of such values. An invalid
    // QVariant removes the key; anything else is refused with a diagnostic line.
    void set(const QString& key, const QVariant& value);
    void remove(const QString& key);

    QString filePath() const;

private:
    void load();
    void moveAside(const QString& cause);
    void persist();

    const QString filePath_;
    mutable QMutex mutex_;
    QVariantMap values_;
    // False when a damaged file could not be moved aside: it is never overwritten.
    bool writable_ = true;
};

}  // namespace platform
