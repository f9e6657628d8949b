#pragma once
// The bridge's records as the application reads them, the package's errors, and the JSON rules
// (dates, Base64, strict members) shared by the REST client and the device stream.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>

namespace tolvek {

// An instant with nanosecond precision (years 1678 to 2261).
using Date = std::chrono::sys_time<std::chrono::nanoseconds>;

// ---- Errors ----------------------------------------------------------------------------------

// The package's own error: a failed bridge reply or a failure the package detects itself.
// How the package fails: every operation throws a TolvekError (an asynchronous one
// from its co_await); nothing returns an error value.
class TolvekError : public std::exception {
public:
    TolvekError(std::int64_t status, QString title, std::optional<QString> detail = std::nullopt);

    std::int64_t status() const { return status_; }
    const QString& title() const { return title_; }
    const std::optional<QString>& detail() const { return detail_; }

    // "<status> <title>", followed by ": <detail>" when the detail is not empty.
    QString errorDescription() const;
    const char* what() const noexcept override { return what_.constData(); }

    bool operator==(const TolvekError& other) const {
        return status_ == other.status_ && title_ == other.title_ && detail_ == other.detail_;
    }

private:
    std::int64_t status_;
    QString title_;
    std::optional<QString> detail_;
    QByteArray what_;
};

// The errors of the platform layer underneath the package, passed on unchanged by every
// operation. Callers show any of them, like TolvekError, by what().

// A reply or message that does not read into the record asked for.
class DecodingError : public std::runtime_error {
public:
    // `path` locates the member ("[2].state"); empty for the whole value.
    DecodingError(QString path, QString message);
    const QString& path() const { return path_; }
    const QString& message() const { return message_; }

private:
    QString path_;
    QString message_;
};

// A request or connection that failed below HTTP: refused, lost, timed out, TLS.
class NetworkError : public std::runtime_error {
public:
    explicit NetworkError(const QString& text);
};

// The operation was stopped by its caller.
class CancelledError : public std::runtime_error {
public:
    CancelledError();
};

// The description text of any error the package throws.
QString describe(const std::exception& error);

// ---- Records ---------------------------------------------------------------------------------

enum class DeviceState { disabled, connecting, connected, disconnected };

std::optional<DeviceState> deviceStateFromRawValue(QStringView text);
QString rawValue(DeviceState state);

struct Device {
    QString id;
    QString address;
    QString name;
    bool enabled = false;
    DeviceState state = DeviceState::disabled;
    std::optional<QString> lastError;
    std::optional<Date> connectedSince;
    std::int64_t reconnects = 0;
    Date createdAt;
    QString streamPath;

    bool operator==(const Device&) const = default;
};

struct Characteristic {
    QString uuid;
    std::optional<QString> name;
    QList<QString> flags;

    // Whether `flags` holds exactly this text (case-sensitive).
    bool has(const QString& flag) const;
    bool operator==(const Characteristic&) const = default;
};

struct Service {
    QString uuid;
    std::optional<QString> name;
    bool primary = false;
    QList<Characteristic> characteristics;

    bool operator==(const Service&) const = default;
};

struct ScanResult {
    QString address;
    std::optional<QString> name;
    std::int16_t rssi = 0;
    QList<QString> serviceUuids;
    std::optional<QMap<QString, QString>> manufacturerData;
    bool connected = false;
    bool bridged = false;
    Date lastSeen;

    // Whether `serviceUuids` holds the canonical form of `uuid`; false for an invalid UUID.
    bool hasService(const QString& uuid) const;
    bool operator==(const ScanResult&) const = default;
};

struct ScanStatus {
    bool scanning = false;
    std::optional<Date> startedAt;
    std::optional<Date> endsAt;
    std::optional<QString> error;
    QList<ScanResult> results;

    bool operator==(const ScanStatus&) const = default;
};

struct AdapterInfo {
    QString name;
    QString address;
    bool powered = false;

    bool operator==(const AdapterInfo&) const = default;
};

struct Health {
    QString status;
    QString version;
    QString ble;
    QString mdns;
    std::optional<AdapterInfo> adapter;
    std::optional<QString> adapterError;

    bool operator==(const Health&) const = default;
};

struct SessionInfo {
    QString kind;
    std::optional<QString> clientId;
    std::optional<QString> clientName;

    bool operator==(const SessionInfo&) const = default;
};

// The error body of a failed request; only read.
struct Problem {
    std::optional<QString> title;
    std::optional<QString> detail;
};

// No body and no result.
struct Empty {
    bool operator==(const Empty&) const = default;
};

size_t qHash(const Device& value, size_t seed = 0);
size_t qHash(const Characteristic& value, size_t seed = 0);
size_t qHash(const Service& value, size_t seed = 0);
size_t qHash(const ScanResult& value, size_t seed = 0);

// ---- JSON ------------------------------------------------------------------------------------

namespace JSON {

// Reads one date text by the bridge's rule: a fraction of any length, then an RFC 3339
// date-time without fraction ("Z" or a "+hh:mm"/"-hh:mm" offset).
std::optional<Date> parseDate(QStringView text);
// RFC 3339 in UTC with as many fraction digits as needed: 2024-05-06T07:08:09.5Z.
QString formatDate(Date date);

// Reads a JSON value into T strictly; throws DecodingError. T is one of the records above, a
// QList of Device or Service, or a record of the client or the stream.
template <typename T>
T read(const QJsonValue& value, const QString& path = {});

// Writes a record back with the same keys, absent optional members left out.
template <typename T>
QJsonValue write(const T& value);

// The JSON value of a reply or message body; throws DecodingError.
QJsonValue parseDocument(const QByteArray& json);

// Parses a reply or message body and reads it into T; throws DecodingError.
template <typename T>
T decode(const QByteArray& json) {
    return read<T>(parseDocument(json));
}

// Compact JSON text of a value whose members keep the given order.
QByteArray encodeOrdered(const QList<std::pair<QString, QJsonValue>>& members);

// Strict reading of one JSON object: every failure names the member's path.
class ObjectReader {
public:
    ObjectReader(const QJsonValue& value, QString path);

    QString text(const QString& key) const;
    std::optional<QString> optionalText(const QString& key) const;
    bool boolean(const QString& key) const;
    std::int64_t integer(const QString& key, std::int64_t min, std::int64_t max) const;
    Date date(const QString& key) const;
    std::optional<Date> optionalDate(const QString& key) const;
    QByteArray bytes(const QString& key) const;
    std::optional<QByteArray> optionalBytes(const QString& key) const;
    QList<QString> texts(const QString& key) const;

    template <typename T>
    T record(const QString& key) const {
        return read<T>(required(key, QJsonValue::Object), memberPath(key));
    }
    template <typename T>
    std::optional<T> optionalRecord(const QString& key) const {
        auto value = optional(key, QJsonValue::Object);
        if (!value) return std::nullopt;
        return read<T>(*value, memberPath(key));
    }
    template <typename T>
    QList<T> records(const QString& key) const {
        return readList<T>(required(key, QJsonValue::Array), memberPath(key));
    }

    // The member's value when present and not null, checked for its JSON type.
    QJsonValue required(const QString& key, QJsonValue::Type type) const;
    std::optional<QJsonValue> optional(const QString& key, QJsonValue::Type type) const;
    QString memberPath(const QString& key) const;

    template <typename T>
    static QList<T> readList(const QJsonValue& value, const QString& path) {
        if (!value.isArray()) throw DecodingError(path, QStringLiteral("expected an array"));
        QList<T> list;
        const auto array = value.toArray();
        for (qsizetype i = 0; i < array.size(); ++i) {
            list.append(read<T>(array.at(i), path + QStringLiteral("[%1]").arg(i)));
        }
        return list;
    }

private:
    QJsonObject object_;
    QString path_;
};

}  // namespace JSON

// The text without the spaces and tabs at either end: the Unicode space separators (the blank,
// the no-break space, the em space, ...) and U+0009. Line breaks stay.
QString trimBlanks(const QString& text);

namespace TolvekUUID {
// The canonical lower-case 8-4-4-4-12 form; 4- and 8-digit UUIDs are placed in the Bluetooth
// Base UUID. Throws TolvekError(0, "invalid UUID", text).
QString normalize(const QString& text);
}  // namespace TolvekUUID

}  // namespace tolvek
